// Fuzz target for the local record store's files: the input is cut at NUL bytes into the meta
// file, an account file, a character file and a second character file, which the loader decodes
// from memory (the reading is a thin wrapper round the same code). Loading must neither crash
// nor leave an unusable id counter, a file that cannot be read must never be overwritten by a
// later creation, and what loaded must be written back as files that load to the same state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loop/clock.h"
#include "server/account_database.h"

namespace {

using talvor::AccountDatabase;

// The files that save_local would write for the whole state.
AccountDatabase::RecordFiles files_of(const AccountDatabase& db, const std::string& document) {
    const nlohmann::json doc = nlohmann::json::parse(document);
    AccountDatabase::RecordFiles files;
    files.meta = {"meta.json", AccountDatabase::record_file_text(
                                   {{"version", AccountDatabase::FORMAT_VERSION}, {"next_char_id", db.next_char_id()}})};
    for (const auto& [key, record] : doc["accounts"].items())
        files.accounts.push_back({key + ".json", AccountDatabase::record_file_text(record)});
    for (const auto& [key, record] : doc["characters"].items())
        files.characters.push_back({key + ".json", AccountDatabase::record_file_text(record)});
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static talvor::ManualClock clock;
    std::vector<std::string_view> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (parts.size() < 3) {
        const size_t cut = rest.find('\0');
        if (cut == std::string_view::npos) break;
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    parts.push_back(rest);

    AccountDatabase::RecordFiles files;
    files.meta = {"meta.json", std::string(parts[0])};
    if (parts.size() > 1) files.accounts.push_back({"ali.json", std::string(parts[1])});
    if (parts.size() > 2) files.characters.push_back({"7.json", std::string(parts[2])});
    if (parts.size() > 3) files.characters.push_back({"9223372036854775807.json", std::string(parts[3])});

    AccountDatabase db(clock, "/nonexistent/talvor_fuzz", AccountDatabase::LogSink{});
    db.load_record_files(files);
    if (db.next_char_id() < 1 || db.is_dirty()) std::abort();
    if (parts.size() > 2 && db.next_char_id() <= 7) std::abort();

    AccountDatabase again(clock, "/nonexistent/talvor_fuzz", AccountDatabase::LogSink{});
    const std::string document = db.to_json();
    again.load_record_files(files_of(db, document));
    if (again.to_json() != document || again.next_char_id() != db.next_char_id()) std::abort();
    return 0;
}
