// RecordChanges: what a save hands from the game thread to a record store.
//
// AccountDatabase::take_changes() fills one with copies of the records marked since the last
// save and clears the marks; AccountDatabase::all_records() fills one with every record (to seed
// a store that keeps its own copy). The game thread's share of a save is then the copying, in
// proportion to what changed; the store serialises and writes on a thread of its own. Any store
// consumes the same set:
//   - the local store writes one file per record in `accounts` and `characters`, removes the
//     files of `deleted_characters` and writes the meta file when `counter_changed`;
//   - the cloud store replaces those records in its serialised document and sends it whole.
// A store applies the members in that order (characters and the counter, deletions, accounts),
// so that a crash between two writes never leaves an account listing an id that could be handed
// out again. Sets are applied in the order they were taken; a later set overrides an earlier one.
//
// A plain value: built on the game thread, then moved to the store's thread and owned there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/character_record.h"

namespace talvor {

struct RecordChanges {
    // (account key, account record) for every changed or new account.
    std::vector<std::pair<std::string, nlohmann::json>> accounts;
    // Every changed or new character.
    std::vector<CharacterRecord> characters;
    // Ids of characters deleted since the last save.
    std::vector<int64_t> deleted_characters;
    // The id counter as it is now, in every set; `counter_changed` says whether it moved.
    int64_t next_char_id = 1;
    bool counter_changed = false;

    bool empty() const {
        return accounts.empty() && characters.empty() && deleted_characters.empty() && !counter_changed;
    }
};

}  // namespace talvor
