// RecordDocument: the whole-database document kept as the serialised text of each record, so
// that a save serialises only what changed and the document is assembled by joining texts.
// assemble() gives exactly the bytes of AccountDatabase::to_json() for the same records.
//
// Lives on the thread of the store that owns it (the cloud store's assembler); not shared.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "server/record_changes.h"

namespace talvor {

class RecordDocument {
public:
    // Replaces the changed records and the counter by those of the set.
    void apply(const RecordChanges& changes);
    // Forgets every record (before seeding with all_records()).
    void clear();
    std::string assemble() const;

    size_t account_count() const { return _accounts.size(); }
    size_t character_count() const { return _characters.size(); }

private:
    // Each member as it stands in the document: indented key, colon and record text.
    static std::string _member_text(const std::string& key, const nlohmann::json& record);

    // In the order of the document's keys (text order, as nlohmann's object map keeps them).
    std::map<std::string, std::string> _accounts;
    std::map<std::string, std::string> _characters;
    int64_t _next_char_id = 1;
    size_t _bytes = 0;  // the members' texts together, for reserving the document
};

}  // namespace talvor
