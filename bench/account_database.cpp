// The local record store at scale (100,000 accounts, 200,000 characters) against raw file work on
// the same files, and writing the whole database as one document.
//
// The tree is built once in TALVOR_BENCH_DIR (default: a folder under the system's temporary
// folder) and reused by later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "engine/io/files.h"
#include "engine/loop/clock.h"
#include "server/account_database.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int ACCOUNTS = 100000;
constexpr int CHARACTERS = 200000;

fs::path bench_dir() {
    const char* env = std::getenv("TALVOR_BENCH_DIR");
    return env && *env ? fs::path(env) : fs::temp_directory_path() / "talvor_bench_db" / "server_data";
}

void write_plain(const fs::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

// Records as the server writes them; one fixed password record, since deriving 100,000 of them
// would only measure the hash.
void build_tree(const fs::path& dir) {
    if (fs::exists(dir / "meta.json")) return;
    fs::create_directories(dir / "accounts");
    fs::create_directories(dir / "characters");
    json pw = {{"salt", "00112233445566778899aabbccddeeff"},
               {"hash", "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
               {"iter", 4096}};
    for (int a = 0; a < ACCOUNTS; ++a) {
        std::string key = "oyuncu_" + std::to_string(a);
        json ids = json::array({2 * a + 1, 2 * a + 2});
        json acc = {{"username", key}, {"pw", pw}, {"created", "2026-01-01T00:00:00"},
                    {"last_login", "2026-01-02T10:00:00"}, {"characters", ids}};
        write_plain(dir / "accounts" / (key + ".json"), acc.dump(1, '\t'));
        for (int k = 0; k < 2; ++k) {
            int64_t id = 2 * a + 1 + k;
            json c = {{"id", id}, {"name", "Karakter_" + std::to_string(id)}, {"account", key}, {"race", k},
                      {"class", a % 4}, {"gender", a % 2}, {"level", 1}, {"xp", 0}, {"x", 12.5}, {"y", 1.0},
                      {"z", -40.25}, {"rot", 1.5}, {"created", "2026-01-01T00:00:00"},
                      {"last_seen", "2026-01-02T10:30:00"}};
            write_plain(dir / "characters" / (std::to_string(id) + ".json"), c.dump(1, '\t'));
        }
    }
    write_plain(dir / "meta.json", json{{"version", 2}, {"next_char_id", CHARACTERS + 1}}.dump(1, '\t'));
}

talvor::AccountDatabase::LogSink quiet() { return {}; }

void BM_LoadLocal(benchmark::State& state) {
    fs::path dir = bench_dir();
    build_tree(dir);
    talvor::ManualClock clock;
    for (auto _ : state) {
        auto db = std::make_unique<talvor::AccountDatabase>(clock, dir, quiet());
        db->load_local();
        if (db->total_characters() != CHARACTERS) state.SkipWithError("tree incomplete");
        benchmark::DoNotOptimize(db->account_count());
        // Freeing the records is not part of the load.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadLocal)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lists and reads the same files whole, without parsing.
void BM_ReadFilesRaw(benchmark::State& state) {
    fs::path dir = bench_dir();
    build_tree(dir);
    for (auto _ : state) {
        size_t bytes = 0;
        for (const char* sub : {"accounts", "characters"}) {
            for (const auto& e : fs::directory_iterator(dir / sub)) {
                auto text = talvor::io::read_file(e.path());
                bytes += text ? text->size() : 0;
            }
        }
        if (auto meta = talvor::io::read_file(dir / "meta.json")) bytes += meta->size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadFilesRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Loaded {
    talvor::ManualClock clock;
    std::unique_ptr<talvor::AccountDatabase> db;
};
Loaded& loaded() {
    static Loaded l = [] {
        Loaded x;
        build_tree(bench_dir());
        x.db = std::make_unique<talvor::AccountDatabase>(x.clock, bench_dir(), quiet());
        x.db->load_local();
        return x;
    }();
    return l;
}

void BM_SaveOneChange(benchmark::State& state) {
    Loaded& l = loaded();
    // The first save of the day copies the tree into the day folder; that is not what is measured.
    l.db->save_character_state(7, talvor::Vec3f{1.0f, 1.0f, 1.0f}, 0.0);
    l.db->save_local();
    float x = 0.0f;
    for (auto _ : state) {
        l.db->save_character_state(7, talvor::Vec3f{x += 0.5f, 1.0f, 2.0f}, 0.25);
        if (!l.db->save_local()) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveOneChange)->Unit(benchmark::kMicrosecond);

// The same bytes through write, fsync and rename by hand.
void BM_WriteFsyncRenameRaw(benchmark::State& state) {
    Loaded& l = loaded();
    fs::path target = bench_dir() / "characters" / "7.json";
    fs::path tmp = target;
    tmp += ".tmp";
    std::string text = l.db->character_record(7).dump(1, '\t');
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t n = ::write(fd, text.data(), text.size());
        benchmark::DoNotOptimize(n);
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), target.c_str());
    }
}
BENCHMARK(BM_WriteFsyncRenameRaw)->Unit(benchmark::kMicrosecond);

void BM_ToJson(benchmark::State& state) {
    Loaded& l = loaded();
    for (auto _ : state) {
        std::string doc = l.db->to_json();
        benchmark::DoNotOptimize(doc.data());
        state.counters["bytes"] = static_cast<double>(doc.size());
    }
}
BENCHMARK(BM_ToJson)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
