// A chat line across two server processes of one realm: the time from the sender's
// handle_chat on one GameServer to the line's arrival at a client of the other, through a real
// nats-server on loopback, with `range(0)` players of the race on each process (the receiving
// process sends the line to each of them). Both servers run in this one program, each on its
// own loop and in-memory network, as the realm tests do; the NATS client's threads and the
// bus's sender thread are the real ones. p50 and p99 over the run's lines are the counters.
//
//   build/rel/bench/bench_realm_bus --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "server/game_server.h"
#include "server/realm_bus.h"
#include "shared/remote_calls.h"
#include "support/nats_server_process.h"
#include "support/temp_dir.h"

namespace {

using namespace talvor;
using Steady = std::chrono::steady_clock;

struct Process {
    explicit Process(const std::string& url) : loop(clock), net(loop), layer(loop) {
        layer.install(net.make_server());
        GameServer::Options o;
        o.data_dir = dir.path().string();
        o.log_info = [](const std::string&) {};
        o.log_error = [](const std::string&) {};
        o.nats_url = url;
        server = std::make_unique<GameServer>(loop, layer, o);
        rpc::route_to_server(layer, *server);
        clock.advance_s(1.0);
        loop.step(0.0);
    }
    void admit(int count, const std::string& prefix) {
        for (int i = 0; i < count; ++i) {
            const GameServer::PeerId id = next_id++;
            server->admit_for_test(id, {prefix + std::to_string(i), 0, 0, 0, Vec3f{float(i % 100), 0.0f, float(i / 100)}, 0.0, 0});
            bots.push_back(id);
        }
    }
    void turn(std::chrono::microseconds wait) {
        loop.io().restart();
        loop.io().run_one_for(wait);
        loop.step(0.0);
    }

    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer layer;
    test::TempDir dir{"bench_realm"};
    std::unique_ptr<GameServer> server;
    std::vector<GameServer::PeerId> bots;
    GameServer::PeerId next_id = 100000;
};

void BM_RealmChatAcrossProcesses(benchmark::State& state) {
    test::NatsServerProcess nats;
    if (!nats.ok()) return state.SkipWithError("nats-server did not start");
    Process one(nats.url());
    Process two(nats.url());
    const int players = static_cast<int>(state.range(0));
    one.admit(players, "Bir");
    two.admit(players - 1, "Iki");

    // The watching client on the second process, one of its race's players.
    MultiplayerLayer watcher(two.loop);
    watcher.install(two.net.make_client());
    for (int i = 0; i < 2000 && watcher.unique_id() <= 1; ++i) two.turn(std::chrono::microseconds(500));
    if (watcher.unique_id() <= 1) return state.SkipWithError("the watcher did not connect");
    two.server->admit_for_test(watcher.unique_id(), {"Izleyen", 0, 0, 0, Vec3f{}, 0.0, 0});
    std::string heard;
    watcher.set_receiver([&](PeerId from, int, std::span<const uint8_t> frame) {
        rpc::dispatch(frame, from, false, [&](PeerId, const auto& call) {
            if constexpr (std::is_same_v<std::decay_t<decltype(call)>, rpc::ReceiveChat>) heard = call.text;
        });
        return true;
    });

    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
        const std::string line = "satir " + std::to_string(++n);
        one.clock.advance_s(1.0);  // clear of the cool-down
        const auto start = Steady::now();
        one.server->handle_chat(one.bots[static_cast<size_t>(n) % one.bots.size()], line);
        while (heard != line) {
            two.turn(std::chrono::microseconds(50));
            if (Steady::now() - start > std::chrono::seconds(5)) {
                static std::string why;
                why = "line " + std::to_string(n) + " was lost (last heard: \"" + heard + "\", dropped " +
                      std::to_string(two.server->realm_bus()->dropped()) + ", unsent " +
                      std::to_string(one.server->realm_bus()->unsent()) + ")";
                return state.SkipWithError(why.c_str());
            }
        }
        const auto took = std::chrono::duration<double, std::micro>(Steady::now() - start).count();
        state.SetIterationTime(took / 1e6);
        us.push_back(took);
        one.loop.step(0.0);
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * double(us.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["dropped"] = static_cast<double>(two.server->realm_bus()->dropped());
}
BENCHMARK(BM_RealmChatAcrossProcesses)->Arg(1)->Arg(500)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
