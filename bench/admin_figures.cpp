// The operators' figures: what one publication costs the game thread (once a second, whether
// anyone asks or not) and what the admin thread spends on one /metrics or view.json answer,
// for a realm of N players spread over layers of 20.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "server/figures_board.h"
#include "server/game_server.h"
#include "server/live_view.h"
#include "server/metrics_text.h"
#include "support/temp_dir.h"

namespace {

using namespace talvor;

// Members are built in declaration order, so the clock and loop exist before the network and layer
// that take them. The server comes last and is destroyed first, while the loop, the layer and its
// data folder still exist.
struct Realm {
    explicit Realm(int players) : loop(clock), net(loop), layer(loop) {
        layer.install(net.make_server());
        GameServer::Options o;
        o.data_dir = dir.path().string();
        // Empty sinks keep log output out of the measured time.
        o.log_info = [](const std::string&) {};
        o.log_error = [](const std::string&) {};
        server = std::make_unique<GameServer>(loop, layer, o);
        clock.advance_s(1.0);
        for (int i = 0; i < players; ++i) {
            // Players stand on a grid 97 wide with 4 units between neighbours: i = 100 is column
            // 3, row 1, so x = -178 and z = -186.
            const float x = static_cast<float>(i % 97) * 4.0f - 190.0f;
            const float z = static_cast<float>(i / 97) * 4.0f - 190.0f;
            server->admit_for_test(10 + i, {"Bot" + std::to_string(i), i % 2, i % 4, 0, Vec3f{x, 0.0f, z}, 0.0, 0});
        }
        // Publishes after the last admission, so latest() has the full crowd to offer before any
        // timing starts.
        server->publish_figures_now();
    }

    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer layer;
    test::TempDir dir{"bench_figures"};
    std::unique_ptr<GameServer> server;
};

void BM_PublishFigures(benchmark::State& state) {
    Realm r(static_cast<int>(state.range(0)));
    // Nobody moves and the clock stands still between rounds, so each one publishes the same
    // realm.
    for (auto _ : state) r.server->publish_figures_now();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishFigures)->Arg(100)->Arg(2000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_MetricsText(benchmark::State& state) {
    Realm r(static_cast<int>(state.range(0)));
    // Held for the whole run because the loop passes only the raw pointer; nothing is published
    // meanwhile, so each round formats the same figures.
    const auto figures = r.server->figures_board()->latest();
    LiveFigures live;
    live.ready = true;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = metrics_text(figures.get(), live);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsText)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_LiveViewJson(benchmark::State& state) {
    Realm r(static_cast<int>(state.range(0)));
    const auto figures = r.server->figures_board()->latest();
    LiveFigures live;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = live_view_json(figures.get(), live);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // A plain counter: the size of the last answer, not a sum or a rate.
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveViewJson)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
