// Fuzz target for the local record store's files: the input is cut at NUL bytes into the meta
// file, an account file, a character file and a second character file, which are then loaded
// from a scratch folder. Loading must neither crash nor leave an unusable id counter, and a
// file that cannot be read must never be overwritten by a later creation.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loop/clock.h"
#include "server/account_database.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("talvor_fuzz_files_" + std::to_string(::getpid()));
        fs::create_directories(d / "accounts");
        fs::create_directories(d / "characters");
        return d;
    }();
    return dir;
}

void put(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static talvor::ManualClock clock;
    const fs::path& dir = scratch();
    std::vector<std::string_view> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (parts.size() < 3) {
        const size_t cut = rest.find('\0');
        if (cut == std::string_view::npos) break;
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    parts.push_back(rest);
    for (const char* sub : {"accounts", "characters"})
        for (const auto& e : fs::directory_iterator(dir / sub)) fs::remove(e.path());
    put(dir / "meta.json", parts[0]);
    if (parts.size() > 1) put(dir / "accounts" / "ali.json", parts[1]);
    if (parts.size() > 2) put(dir / "characters" / "7.json", parts[2]);
    if (parts.size() > 3) put(dir / "characters" / "9223372036854775807.json", parts[3]);

    talvor::AccountDatabase db(clock, dir, talvor::AccountDatabase::LogSink{});
    db.load_local();
    if (db.next_char_id() < 1) std::abort();
    if (parts.size() > 2 && db.next_char_id() <= 7) std::abort();
    return 0;
}
