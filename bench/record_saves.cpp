// The game thread's share of a save: what an autosave or a registration costs the frame that
// makes it, with the serialising and writing left to the stores' own threads.
//
//   BM_LocalAutosave/N        N players' positions stamped, then save_local() with background
//                             writes (the writer thread's work waits outside the timing)
//   BM_SerialiseRecords/N     serialising N character records, the part of a save that the
//                             game thread no longer does
//   BM_CloudRegistration      one new account in a realm of 100,000 accounts and 200,000
//                             characters, handed to the cloud store (assembler on its thread)
//   BM_CloudAutosave/N        N players' positions in that realm, handed over the same way
//   BM_CloudLoad              the start: the downloaded document parsed and every record copied
//                             for the store's seed (on the store's thread in the server)
//   BM_CloudToJson            to_json() of that realm, what every save cost the game thread before
//   BM_CloudAssemble          joining that realm's record texts into the document (the store's
//                             thread, once per save)
//
// The cloud store's base URL is a closed loopback port: uploads fail at once and are retried,
// which costs the loop nothing measurable; only the hand-over is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "server/account_database.h"
#include "server/cloud_store.h"
#include "server/record_document.h"
#include "support/temp_dir.h"

namespace {

using namespace talvor;
using json = nlohmann::json;

const json PW = {{"salt", "c2FsdA=="}, {"hash", "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaA=="}, {"iterations", 200000}};

void fill_realm(AccountDatabase& db, int accounts, int characters_each) {
    for (int i = 0; i < accounts; ++i) {
        const std::string user = "Oyuncu_" + std::to_string(i);
        db.create_account_with_record(user, PW);
        for (int c = 0; c < characters_each; ++c)
            db.create_character(user, "Kahraman_" + std::to_string(i) + "_" + std::to_string(c), i % 2, i % 4, c % 2);
        db.touch_login(user);
    }
}

void stamp_positions(AccountDatabase& db, int players, int round) {
    for (int64_t id = 1; id <= players; ++id)
        db.save_character_state(id, Vec3f{static_cast<float>(id % 400) + round * 0.25f, 1.0f, 7.5f}, 0.5);
}

void BM_LocalAutosave(benchmark::State& state) {
    const int players = static_cast<int>(state.range(0));
    test::TempDir dir("bench_local_autosave");
    ManualClock clock;
    AccountDatabase db(clock, dir.path() / "server_data", AccountDatabase::LogSink{});
    db.load_local();
    db.set_background_writes(true);
    fill_realm(db, players, 1);
    db.save_local();
    db.finish_writes();
    int round = 0;
    for (auto _ : state) {
        stamp_positions(db, players, ++round);
        benchmark::DoNotOptimize(db.save_local());
        state.PauseTiming();
        db.finish_writes();
        clock.advance_s(1.0);
        state.ResumeTiming();
    }
    state.counters["per_player_us"] =
        benchmark::Counter(static_cast<double>(players), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_LocalAutosave)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SerialiseRecords(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    ManualClock clock;
    AccountDatabase db(clock, "/nonexistent/talvor_bench", AccountDatabase::LogSink{});
    fill_realm(db, records, 1);
    const RecordChanges all = db.all_records();
    for (auto _ : state) {
        size_t bytes = 0;
        for (const CharacterRecord& c : all.characters) bytes += AccountDatabase::record_file_text(c.to_json()).size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_SerialiseRecords)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

// One realm of 100,000 accounts for the cloud figures, seeded into a store once.
struct CloudRealm {
    CloudRealm() : loop(clock), db(clock, "/nonexistent/talvor_bench", AccountDatabase::LogSink{}) {
        fill_realm(db, 100000, 2);
        db.mark_clean();
        CloudStore::Options o;
        o.base_url = "http://127.0.0.1:9";
        o.token = "bench";
        o.log = CloudStore::LogSink{};
        o.background = true;
        store = std::make_unique<CloudStore>(loop, std::move(o));
        store->seed(db.all_records());
        settle();
    }
    // Lets the assembler finish and its document reach the loop, outside the timing.
    void settle() {
        while (store->assembling() > 0) {
            loop.step(0.001);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        loop.step(0.001);
    }
    SystemClock clock;
    FrameLoop loop;
    AccountDatabase db;
    std::unique_ptr<CloudStore> store;
};

CloudRealm& cloud_realm() {
    static CloudRealm realm;
    return realm;
}

void BM_CloudRegistration(benchmark::State& state) {
    CloudRealm& realm = cloud_realm();
    int n = 0;
    for (auto _ : state) {
        realm.db.create_account_with_record("Yeni_" + std::to_string(n++), PW);
        realm.store->save_changes(realm.db.take_changes());
        state.PauseTiming();
        realm.settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CloudRegistration)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_CloudAutosave(benchmark::State& state) {
    CloudRealm& realm = cloud_realm();
    const int players = static_cast<int>(state.range(0));
    int round = 0;
    for (auto _ : state) {
        stamp_positions(realm.db, players, ++round);
        realm.store->save_changes(realm.db.take_changes());
        state.PauseTiming();
        realm.settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CloudAutosave)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The start from the cloud at that size: the downloaded document parsed into a database and
// every record copied for the store's seed (the server does this on the store's thread).
void BM_CloudLoad(benchmark::State& state) {
    CloudRealm& realm = cloud_realm();
    const std::string text = realm.db.to_json();
    for (auto _ : state) {
        AccountDatabase fresh(realm.clock, "/nonexistent/talvor_bench", AccountDatabase::LogSink{});
        benchmark::DoNotOptimize(fresh.load_json(text));
        RecordChanges all = fresh.all_records();
        benchmark::DoNotOptimize(all);
        state.PauseTiming();
        {
            RecordChanges gone = std::move(all);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CloudLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writing the whole document at once, as every save did before.
void BM_CloudToJson(benchmark::State& state) {
    CloudRealm& realm = cloud_realm();
    for (auto _ : state) benchmark::DoNotOptimize(realm.db.to_json());
}
BENCHMARK(BM_CloudToJson)->Unit(benchmark::kMillisecond)->Iterations(3);

// The assembler's own work per save at that size (on its thread, not the game's).
void BM_CloudAssemble(benchmark::State& state) {
    CloudRealm& realm = cloud_realm();
    RecordDocument doc;
    doc.apply(realm.db.all_records());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = doc.assemble();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_CloudAssemble)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
