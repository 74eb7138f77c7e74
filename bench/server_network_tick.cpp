// One network tick of the GameServer (grid, quantization, visible-set rebuilds, snapshots)
// with many players in the world, sending into a transport that only counts frames.
//
// Players are put straight into the server's tables, with layers as solo entries fill them
// (20 per layer, a new layer when all are full) or, for the one crowded layer, 80 together as
// party joins allow; "disc" is the load test's shape, both races of a layer within a 42 m square
// so that each sees the other 19. Every player moves by 2 cm each tick, so every visible entry is due in
// every snapshot: the most traffic the tick can make. Visible sets settle during a warm-up;
// after that the tick should allocate nothing, which the allocation counter shows.
//
// After the benchmarks the program runs each load for 30 s of ticks through the server's own
// frame update and prints the statistics line the server logs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/transport.h"
#include "engine/text/pcg32.h"
#include "server/game_server.h"
#include "shared/game_constants.h"
#include "shared/game_data.h"
#include "support/temp_dir.h"

// ---------------------------------------------------------------------------------------
// Heap allocations, counted for the whole program. GCC takes the replaced operators for a
// mismatch of new and free; they are a matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace talvor;

// A server transport whose peers all exist and whose sends go nowhere but a count.
class CountingTransport final : public Transport {
public:
    bool is_server() const override { return true; }
    void start(TransportListener& listener) override { _listener = &listener; }
    bool send(PeerId peer, int channel, Delivery, std::span<const uint8_t> frame) override {
        ++frames[channel & 1];
        bytes[channel & 1] += frame.size();
        if (!fingerprinting) return true;
        // FNV-1a over receiver, channel and bytes: equal runs of two builds sent the same
        // frames in the same order.
        auto mix = [this](uint8_t b) { fingerprint = (fingerprint ^ b) * 0x100000001B3ull; };
        for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(static_cast<uint32_t>(peer) >> (8 * i)));
        mix(static_cast<uint8_t>(channel));
        for (uint8_t b : frame) mix(b);
        return true;
    }
    void close_peer(PeerId peer) override {
        if (_listener) _listener->peer_closed(peer);
    }
    void close() override { _listener = nullptr; }
    std::string label() const override { return "counting"; }

    // Ids spread over the whole range as the layer's own are, but the same in every run, so
    // that two builds see the same phases and frames.
    PeerId open() {
        PeerId id = 0;
        do id = static_cast<PeerId>(_ids.next_u32() & 0x7FFFFFFFu);
        while (id < 2 || !_used.insert(id).second);
        _listener->peer_opened(id);
        return id;
    }

    uint64_t frames[2] = {0, 0};
    uint64_t bytes[2] = {0, 0};
    bool fingerprinting = false;  // off while timing: a real transport's copy is not the tick's
    uint64_t fingerprint = 0xCBF29CE484222325ull;

private:
    TransportListener* _listener = nullptr;
    Pcg32 _ids{20261230};
    std::unordered_set<PeerId> _used;
};

enum Spread : int {
    FIELD = 0,     // anywhere on the 400 m field
    SPAWN = 1,     // within 10 m of the race's spawn point, where new characters appear
    ONE_LAYER = 2,  // one layer of 80 at the spawn point, gathered through parties
    DISC = 3        // the load test's shape: both races within 30 m of one spot
};

const char* spread_name(int s) {
    switch (s) {
        case FIELD: return "field";
        case SPAWN: return "spawn";
        case DISC: return "disc";
        default: return "one layer";
    }
}

struct World {
    // With manual_time the clock moves only by advance(): runs that repeat to the millisecond.
    World(int count, int spread, bool manual_time = false)
        : loop(manual_time ? static_cast<Clock&>(manual_clock) : clock), layer(loop) {
        auto t = std::make_unique<CountingTransport>();
        transport = t.get();
        layer.install(std::move(t));
        GameServer::Options o;
        o.data_dir = dir.path().string();
        o.log_info = [this](const std::string& line) {
            if (line.starts_with("[Durum]")) stats_lines.push_back(line);
        };
        o.log_error = [](const std::string&) {};
        server = std::make_unique<GameServer>(loop, layer, o);

        Pcg32 rng(static_cast<uint64_t>(count) * 31 + static_cast<uint64_t>(spread));
        for (int i = 0; i < count; ++i) {
            const PeerId id = transport->open();
            GameServer::Admission a;
            a.name = "Oyuncu" + std::to_string(i);
            a.race = i % 2;
            a.cls = i % 4;
            a.gender = i % 2;
            const Vec3f spawn = GameData::spawn_point(a.race);
            if (spread == FIELD) {
                a.pos = Vec3f{rng.uniformf(-200.0f, 200.0f), 1.0f, rng.uniformf(-200.0f, 200.0f)};
            } else if (spread == DISC) {
                a.pos = Vec3f{rng.uniformf(-21.0f, 21.0f), 1.0f, rng.uniformf(-21.0f, 21.0f)};
            } else {
                a.pos = Vec3f{spawn.x + rng.uniformf(-10.0f, 10.0f), spawn.y, spawn.z + rng.uniformf(-10.0f, 10.0f)};
            }
            a.rot_y = rng.uniform(0.0, 6.28);
            a.layer = spread == ONE_LAYER ? 1 : 1 + i / GameConstants::LAYER_SOLO_CAP;
            // As if authenticated long ago.
            server->admit_for_test(id, a);
            ids.push_back(id);
            positions.push_back(a.pos);
        }
    }

    // Every player steps 2 cm to and fro: every quantized pose changes at every tick.
    void move() {
        const float step = (++moves % 2) ? 0.02f : -0.02f;
        server->shift_all_for_test(Vec3f{step, 0.0f, 0.0f});
    }

    double mean_visible() const {
        size_t sum = 0;
        for (const auto& [id, p] : server->players()) sum += p->visible.size();
        const size_t count = server->players().size();
        return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
    }

    SystemClock clock;
    ManualClock manual_clock;
    FrameLoop loop;
    MultiplayerLayer layer;
    CountingTransport* transport = nullptr;
    test::TempDir dir{"bench_tick"};
    std::unique_ptr<GameServer> server;
    std::vector<std::string> stats_lines;
    uint64_t moves = 0;
    // As admitted, in players order; positions as placed by the mixed walk alone.
    std::vector<PeerId> ids;
    std::vector<Vec3f> positions;
};

void BM_NetworkTick(benchmark::State& state) {
    World w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (int i = 0; i < 4 * GameServer::VISIBILITY_EVERY_N_TICKS; ++i) {
        w.move();
        w.server->run_network_tick();
    }
    const uint64_t allocations_before = g_allocations.load();
    const uint64_t frames_before = w.transport->frames[CHANNEL_STATE];
    const uint64_t bytes_before = w.transport->bytes[CHANNEL_STATE];
    const uint64_t reliable_before = w.transport->frames[CHANNEL_RELIABLE];
    for (auto _ : state) {
        w.move();
        w.server->run_network_tick();
    }
    const double ticks = static_cast<double>(state.iterations());
    state.counters["allocs/tick"] = static_cast<double>(g_allocations.load() - allocations_before) / ticks;
    state.counters["snapshots/tick"] = static_cast<double>(w.transport->frames[CHANNEL_STATE] - frames_before) / ticks;
    state.counters["KB/tick"] =
        static_cast<double>(w.transport->bytes[CHANNEL_STATE] - bytes_before) / 1024.0 / ticks;
    state.counters["spawns+despawns/tick"] =
        static_cast<double>(w.transport->frames[CHANNEL_RELIABLE] - reliable_before) / ticks;
    state.counters["visible"] = w.mean_visible();
    state.counters["layers"] = static_cast<double>(w.server->layer_counts().size());
    state.SetLabel(spread_name(static_cast<int>(state.range(1))));
}

// The tick alone: the move between ticks left out of the timing (it still warms what it
// writes, as the movement reports before a real tick do).
void BM_NetworkTickAlone(benchmark::State& state) {
    World w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (int i = 0; i < 4 * GameServer::VISIBILITY_EVERY_N_TICKS; ++i) {
        w.move();
        w.server->run_network_tick();
    }
    for (auto _ : state) {
        state.PauseTiming();
        w.move();
        state.ResumeTiming();
        w.server->run_network_tick();
    }
    state.SetLabel(spread_name(static_cast<int>(state.range(1))));
}

BENCHMARK(BM_NetworkTickAlone)
    ->ArgNames({"players", "spread"})
    ->Args({256, FIELD})
    ->Args({256, SPAWN})
    ->Args({2000, FIELD})
    ->Args({2000, SPAWN})
    ->Args({10000, FIELD})
    ->Args({10000, SPAWN})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_NetworkTick)
    ->ArgNames({"players", "spread"})
    ->Args({256, FIELD})
    ->Args({256, SPAWN})
    ->Args({80, ONE_LAYER})
    ->Args({2000, FIELD})
    ->Args({2000, SPAWN})
    ->Args({10000, FIELD})
    ->Args({10000, SPAWN})
    ->Args({2000, DISC})
    ->Unit(benchmark::kMicrosecond);

// 30 s of frames at exactly one tick each, through the server's own update.
void print_statistics_lines() {
    struct Load {
        int players;
        int spread;
    } loads[] = {{256, FIELD}, {256, SPAWN}, {80, ONE_LAYER}, {2000, SPAWN}, {10000, SPAWN}, {2000, DISC}};
    std::printf("\nStatistics lines after 30 s of ticks:\n");
    for (const Load& l : loads) {
        World w(l.players, l.spread);
        for (int frame = 0; frame < 2000 && w.stats_lines.empty(); ++frame) {
            w.move();
            w.server->update(1.0 / GameConstants::SERVER_TICK_RATE);
        }
        std::printf("%5d players, %-9s %s\n", l.players, spread_name(l.spread),
                    w.stats_lines.empty() ? "(no line)" : w.stats_lines.front().c_str());
    }
}

// What every load sends over 24 ticks, then 24 more after every third player has left: the
// frame counts and a fingerprint of all frames in order, equal between builds that replicate
// alike. Leaving sends broadcasts to everyone, so the largest loads skip that half.
void print_fingerprints() {
    struct Load {
        int players;
        int spread;
    } loads[] = {{256, FIELD}, {256, SPAWN}, {80, ONE_LAYER}, {2000, FIELD}, {2000, SPAWN}, {2000, DISC},
                 {10000, FIELD}, {10000, SPAWN}};
    for (const Load& l : loads) {
        World w(l.players, l.spread);
        w.transport->fingerprinting = true;
        for (int i = 0; i < 24; ++i) {
            w.move();
            w.server->run_network_tick();
        }
        if (l.players <= 2000) {
            const std::vector<PeerId> ids = w.server->players().keys();
            for (size_t i = 0; i < ids.size(); i += 3) w.server->disconnect_for_test(ids[i]);
            for (int i = 0; i < 24; ++i) {
                w.move();
                w.server->run_network_tick();
            }
        }
        std::printf("%5d players, %-9s frames %llu + %llu, fingerprint %016llx\n", l.players, spread_name(l.spread),
                    static_cast<unsigned long long>(w.transport->frames[CHANNEL_RELIABLE]),
                    static_cast<unsigned long long>(w.transport->frames[CHANNEL_STATE]),
                    static_cast<unsigned long long>(w.transport->fingerprint));
    }
}

// The same on a clock of 50 ms a tick for 3 s, so that keyframes fall due: a third of the
// players walk 2 cm a tick, a third creep 0.1 mm (a centimetre now and then), a third stand;
// halfway every seventh player goes over to the next layer and back ten ticks later.
void print_mixed_fingerprints() {
    struct Load {
        int players;
        int spread;
    } loads[] = {{256, SPAWN}, {80, ONE_LAYER}, {2000, FIELD}, {2000, DISC}};
    for (const Load& l : loads) {
        World w(l.players, l.spread, true);
        w.transport->fingerprinting = true;
        for (int tick = 0; tick < 60; ++tick) {
            const float sign = tick % 2 ? -1.0f : 1.0f;
            for (size_t i = 0; i < w.ids.size(); ++i) {
                if (i % 3 == 2) continue;
                w.positions[i].x += i % 3 == 0 ? sign * 0.02f : 0.0001f;
                w.server->place_for_test(w.ids[i], w.positions[i]);
            }
            if (tick == 30 || tick == 40)
                for (size_t i = 0; i < w.ids.size(); i += 7) {
                    const int layer = w.server->find_player(w.ids[i])->layer;
                    w.server->move_to_layer_for_test(w.ids[i], tick == 30 ? layer + 1 : layer - 1);
                }
            w.manual_clock.advance_ms(50);
            w.server->run_network_tick();
        }
        std::printf("%5d players, %-9s mixed, frames %llu + %llu, fingerprint %016llx\n", l.players,
                    spread_name(l.spread), static_cast<unsigned long long>(w.transport->frames[CHANNEL_RELIABLE]),
                    static_cast<unsigned long long>(w.transport->frames[CHANNEL_STATE]),
                    static_cast<unsigned long long>(w.transport->fingerprint));
    }
}

// The ticks a cache simulator measures: valgrind --tool=callgrind --toggle-collect='*profiled_ticks*'.
[[gnu::noinline]] void profiled_ticks(World& w, int ticks) {
    for (int i = 0; i < ticks; ++i) {
        w.move();
        w.server->run_network_tick();
    }
}

}  // namespace

// --profile=<players>,<spread>,<ticks> runs that many ticks of one load after the warm-up,
// and nothing else (for valgrind).
// --fingerprint prints only the frames' fingerprints (comparing two builds): the lines of
// print_fingerprints, then those of print_mixed_fingerprints.
// --no_stats_lines skips the statistics pass (for profiling the benchmarks alone).
int main(int argc, char** argv) {
    bool stats_lines = true;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--no_stats_lines") stats_lines = false;
        else if (std::string(argv[i]).starts_with("--profile=")) {
            int players = 0, spread = 0, ticks = 0;
            if (std::sscanf(argv[i] + 10, "%d,%d,%d", &players, &spread, &ticks) != 3) return 1;
            World w(players, spread);
            for (int t = 0; t < 4 * GameServer::VISIBILITY_EVERY_N_TICKS; ++t) {  // the warm-up
                w.move();
                w.server->run_network_tick();
            }
            profiled_ticks(w, ticks);
            return 0;
        } else if (std::string(argv[i]) == "--fingerprint") {
            print_fingerprints();
            print_mixed_fingerprints();
            return 0;
        }
        else args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (stats_lines) print_statistics_lines();
    return 0;
}
