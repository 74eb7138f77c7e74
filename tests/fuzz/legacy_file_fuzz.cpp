// Fuzz target for the legacy single-file database: a scratch folder holding only that file is
// loaded, which migrates it into the per-record files. Nothing may crash, a damaged file must
// stay where it is, and the counter must stay usable.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/loop/clock.h"
#include "server/account_database.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static talvor::ManualClock clock;
    static const fs::path dir = fs::temp_directory_path() / ("talvor_fuzz_legacy_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    talvor::AccountDatabase db(clock, dir, talvor::AccountDatabase::LogSink{});
    {
        std::ofstream out(db.legacy_path(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    db.load_local();
    if (db.next_char_id() < 1) std::abort();
    // A file that did not load as a document is left for the operator.
    talvor::AccountDatabase probe(clock, "/nonexistent/talvor_fuzz", talvor::AccountDatabase::LogSink{});
    const bool loads = probe.load_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!loads && !fs::exists(db.legacy_path())) std::abort();
    return 0;
}
