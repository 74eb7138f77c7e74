// Fuzz target for the legacy single-file database, decoded from memory by the migration's own
// first half (the reading, the writing and the rename around it are thin). Nothing may crash; a
// file that is not a database document must leave nothing to write (so it stays where it is);
// the counter must stay usable; and the record files the migration writes must load to the
// same state (an account whose key names no plain file stays only in the renamed legacy file).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/loop/clock.h"
#include "server/account_database.h"

namespace {

using talvor::AccountDatabase;
using nlohmann::json;

bool is_plain_file_name(const std::string& key) {
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
           key.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static talvor::ManualClock clock;
    const std::string text(reinterpret_cast<const char*>(data), size);
    AccountDatabase db(clock, "/nonexistent/talvor_fuzz", AccountDatabase::LogSink{});
    const bool adopted = db.adopt_legacy_text(text);

    AccountDatabase probe(clock, "/nonexistent/talvor_fuzz", AccountDatabase::LogSink{});
    if (adopted != probe.load_json(text)) std::abort();
    if (db.next_char_id() < 1) std::abort();
    if (!adopted) {
        if (db.is_dirty() || db.account_count() != 0 || db.total_characters() != 0) std::abort();
        return 0;
    }
    if (!db.meta_dirty() || db.dirty_accounts().size() != static_cast<size_t>(db.account_count()) ||
        db.dirty_characters().size() != static_cast<size_t>(db.total_characters()))
        std::abort();

    // What save_local writes for the marked records, read back by the tree's loader.
    json doc = json::parse(db.to_json());
    AccountDatabase::RecordFiles files;
    files.meta = {"meta.json", AccountDatabase::record_file_text(
                                   {{"version", AccountDatabase::FORMAT_VERSION}, {"next_char_id", db.next_char_id()}})};
    for (const std::string& key : db.dirty_accounts()) {
        if (!is_plain_file_name(key)) {
            doc["accounts"].erase(key);
            continue;
        }
        files.accounts.push_back({key + ".json", AccountDatabase::record_file_text(db.account_record(key))});
    }
    for (const std::string& key : db.dirty_characters())
        files.characters.push_back(
            {key + ".json", AccountDatabase::record_file_text(db.character_record(std::stoll(key)))});
    AccountDatabase tree(clock, "/nonexistent/talvor_fuzz", AccountDatabase::LogSink{});
    tree.load_record_files(files);
    if (json::parse(tree.to_json()) != doc) std::abort();
    if (tree.next_char_id() != db.next_char_id()) std::abort();
    return 0;
}
