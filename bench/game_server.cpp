// GameServer request handling: logins through handle_auth, measured against bare password
// derivations in the same run, and movement reports through handle_state.
//
// The server runs on an in-memory network with no clients attached: its answers are encoded
// and handed to the layer, which finds no such peer. That keeps the figures to the server's
// own work.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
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

namespace {

using namespace talvor;

struct Bench {
    Bench() : loop(clock), net(loop), layer(loop) {
        dir = std::filesystem::temp_directory_path() / ("talvor_bench_server_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        layer.install(net.make_server());
        GameServer::Options o;
        o.data_dir = dir.string();
        o.log_info = [](const std::string&) {};
        o.log_error = [](const std::string&) {};
        server = std::make_unique<GameServer>(loop, layer, o);
        clock.advance_s(1.0);
    }
    ~Bench() {
        server.reset();
        std::filesystem::remove_all(dir);
    }

    // A connection that has just opened, as the layer would report it.
    GameServer::PeerId open_peer() {
        const GameServer::PeerId id = next_id++;
        server->pending.set(id, clock.now_s());
        return id;
    }

    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer layer;
    std::filesystem::path dir;
    std::unique_ptr<GameServer> server;
    GameServer::PeerId next_id = 2;
};

void BM_LoginThroughHandleAuth(benchmark::State& state) {
    Bench b;
    const GameServer::PeerId reg = b.open_peer();
    b.server->handle_auth(reg, "olcum", "sifre123", GameConstants::PROTOCOL_VERSION, true);
    b.server->sessions.erase(reg);
    for (auto _ : state) {
        const GameServer::PeerId id = b.open_peer();
        b.server->handle_auth(id, "olcum", "sifre123", GameConstants::PROTOCOL_VERSION, false);
        // Log out again so that the next login has no older session to kick.
        b.server->sessions.erase(id);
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
    GameServer::ServerPlayer& p = **b.server->players.find(id);
    float dir = 1.0f;
    for (auto _ : state) {
        b.clock.advance_ms(50);
        if (p.pos.x > 150.0f) dir = -1.0f;
        if (p.pos.x < -150.0f) dir = 1.0f;
        b.server->handle_state(id, Vec3f{p.pos.x + dir * 0.3f, p.pos.y, p.pos.z}, 0.25);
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
    GameServer::ServerPlayer& p = **b.server->players.find(id);
    for (auto _ : state) {
        b.clock.advance_ms(50);
        b.server->handle_state(id, Vec3f{p.pos.x + 50.0f, p.pos.y, p.pos.z}, 0.25);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleStateCorrected);

}  // namespace

BENCHMARK_MAIN();
