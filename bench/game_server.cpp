// GameServer request handling: logins through handle_auth, measured against bare password
// derivations in the same run, and movement reports through handle_state.
//
// The server runs on an in-memory network with no clients attached: its answers are encoded
// and handed to the layer, which finds no such peer. That keeps the figures to the server's
// own work.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "server/account_database.h"
#include "server/game_server.h"
#include "server/password_hasher.h"
#include "shared/game_constants.h"
#include "support/temp_dir.h"

namespace {

using namespace talvor;

struct Bench {
    Bench() : loop(clock), net(loop), layer(loop) {
        layer.install(net.make_server());
        GameServer::Options o;
        o.data_dir = dir.path().string();
        o.log_info = [](const std::string&) {};
        o.log_error = [](const std::string&) {};
        server = std::make_unique<GameServer>(loop, layer, o);
        clock.advance_s(1.0);
    }

    // A connection that has just opened, as the layer would report it.
    GameServer::PeerId open_peer() {
        const GameServer::PeerId id = next_id++;
        server->connect_for_test(id);
        return id;
    }

    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer layer;
    test::TempDir dir{"bench_server"};
    std::unique_ptr<GameServer> server;
    GameServer::PeerId next_id = 2;
};

void BM_LoginThroughHandleAuth(benchmark::State& state) {
    Bench b;
    const GameServer::PeerId reg = b.open_peer();
    b.server->handle_auth(reg, "olcum", "sifre123", GameConstants::PROTOCOL_VERSION, true);
    b.server->disconnect_for_test(reg);
    for (auto _ : state) {
        const GameServer::PeerId id = b.open_peer();
        b.server->handle_auth(id, "olcum", "sifre123", GameConstants::PROTOCOL_VERSION, false);
        // Log out again so that the next login has no older session to kick.
        b.server->disconnect_for_test(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginThroughHandleAuth)->Unit(benchmark::kMicrosecond);

// The floor: the one derivation that every login costs.
void BM_BareDerivation(benchmark::State& state) {
    const PasswordHasher::Bytes salt = PasswordHasher::new_salt();
    for (auto _ : state) {
        auto key = PasswordHasher::derive("sifre123", salt);
        benchmark::DoNotOptimize(key.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareDerivation)->Unit(benchmark::kMicrosecond);

// One player in the world walking at full speed, one report every 50 ms of server time.
void BM_HandleStateAccepted(benchmark::State& state) {
    Bench b;
    const GameServer::PeerId id = b.open_peer();
    b.server->handle_auth(id, "yuruyen", "sifre123", GameConstants::PROTOCOL_VERSION, true);
    b.clock.advance_s(1.0);
    const int64_t char_id = b.server->db->create_character("yuruyen", "Yuruyen", 0, 0, 0);
    b.server->handle_enter_world(id, char_id);
    const GameServer::ServerPlayer& p = *b.server->find_player(id);
    float dir = 1.0f;
    for (auto _ : state) {
        b.clock.advance_ms(50);
        if (p.pos().x > 150.0f) dir = -1.0f;
        if (p.pos().x < -150.0f) dir = 1.0f;
        b.server->handle_state(id, Vec3f{p.pos().x + dir * 0.3f, p.pos().y, p.pos().z}, 0.25);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleStateAccepted);

// Every report too far: the correction path (log line and correct_position).
void BM_HandleStateCorrected(benchmark::State& state) {
    Bench b;
    const GameServer::PeerId id = b.open_peer();
    b.server->handle_auth(id, "kacak", "sifre123", GameConstants::PROTOCOL_VERSION, true);
    b.clock.advance_s(1.0);
    const int64_t char_id = b.server->db->create_character("kacak", "Kacak", 0, 0, 0);
    b.server->handle_enter_world(id, char_id);
    const GameServer::ServerPlayer& p = *b.server->find_player(id);
    for (auto _ : state) {
        b.clock.advance_ms(50);
        b.server->handle_state(id, Vec3f{p.pos().x + 50.0f, p.pos().y, p.pos().z}, 0.25);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleStateCorrected);

// The real loop on the system clock at the server's frame rate, one player in the world:
// network ticks per second of wall time, and the process's CPU share while doing it.
void BM_PacedTickRate(benchmark::State& state) {
    for (auto _ : state) {
        SystemClock clock;
        FrameLoop loop(clock);
        MemoryNetwork net(loop);
        MultiplayerLayer layer(loop);
        layer.install(net.make_server());
        const test::TempDir dir("bench_pace");  // goes after the server, which saves into it
        GameServer::Options o;
        o.data_dir = dir.path().string();
        o.log_info = [](const std::string&) {};
        o.log_error = [](const std::string&) {};
        GameServer server(loop, layer, o);
        server.connect_for_test(2);
        server.handle_auth(2, "nabiz", "sifre123", GameConstants::PROTOCOL_VERSION, true);
        server.handle_enter_world(2, server.db->create_character("nabiz", "Nabiz", 0, 0, 0));

        const double seconds = static_cast<double>(state.range(0));
        const int64_t start_us = clock.now_us();
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const int64_t ticks_before = server.tick_count();
        auto stop = loop.on_frame([&](double) {
            if (clock.now_us() - start_us >= static_cast<int64_t>(seconds * 1e6)) loop.quit();
        });
        loop.run();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const double elapsed = static_cast<double>(clock.now_us() - start_us) / 1e6;
        auto cpu_s = [](const rusage& r) {
            return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                   static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        state.counters["ticks_per_s"] = static_cast<double>(server.tick_count() - ticks_before) / elapsed;
        state.counters["frames_per_s"] = loop.fps();
        state.counters["cpu_percent"] = 100.0 * (cpu_s(after) - cpu_s(before)) / elapsed;
    }
}
BENCHMARK(BM_PacedTickRate)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
