// WebSocket fan-out: one ws:// server and N clients on 127.0.0.1 in this process, sharing
// one frame loop. Each round the server sends one snapshot-sized frame (300 bytes) to every
// client, as the network tick does.
//
//   BM_WsSendCalls   the time spent in the N send calls alone (what the server's network
//                    tick pays);
//   BM_WsFanoutRound sends, the end of the frame and the loop run until every client has its
//                    frame: the whole cost of a round to the one thread, clients included;
//   BM_WsFanoutBurst the same with K frames to every client in one round (a snapshot and the
//                    lines a join sends to everyone), which a link writes out together.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/events/signal.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/ws_transport.h"

namespace {

using namespace talvor;
using Steady = std::chrono::steady_clock;

constexpr size_t FRAME_BYTES = 300;

struct Fanout {
    explicit Fanout(int n) : loop(clock), server(loop), frame(FRAME_BYTES, 7) {
        frame[0] = 0x01;
        line[0] = 0x01;
        conn += server.peer_connected.connect([this](PeerId p) { peers.push_back(p); });
        WsServerOptions so;
        so.port = 0;
        so.bind_address = "127.0.0.1";
        std::error_code ec;
        auto st = make_ws_server(loop, so, ec);
        if (!st) return;
        const int port = ws_local_port(*st);
        server.install(std::move(st));
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<MultiplayerLayer>(loop);
            c->set_receiver([this](PeerId, int, std::span<const uint8_t>) {
                ++received;
                return true;
            });
            WsClientOptions co;
            co.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
            c->install(make_ws_client(loop, co, ec));
            clients.push_back(std::move(c));
        }
        pump_until([&] { return connected() == n && static_cast<int>(peers.size()) == n; }, 60.0);
    }

    int connected() const {
        int k = 0;
        for (auto& c : clients) k += c->status() == ConnectionStatus::connected;
        return k;
    }

    template <class Done>
    bool pump_until(Done done, double seconds = 10.0) {
        const auto end = Steady::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (Steady::now() > end) return false;
            loop.io().restart();
            loop.io().poll();
            loop.step(0.0);
        }
        return true;
    }

    // One round of `per_peer` frames to every client; returns the seconds spent in the send calls.
    double round(uint64_t& sent, int per_peer = 1) {
        const uint64_t want = received + peers.size() * static_cast<uint64_t>(per_peer);
        const auto t0 = Steady::now();
        for (PeerId p : peers) {
            sent += server.send(p, CHANNEL_STATE, Delivery::unreliable_sequenced, frame);
            for (int k = 1; k < per_peer; ++k) sent += server.send(p, CHANNEL_RELIABLE, Delivery::reliable, line);
        }
        const auto t1 = Steady::now();
        loop.step(0.0);  // the end of the frame, where queued frames may be written
        pump_until([&] { return received >= want; });
        return std::chrono::duration<double>(t1 - t0).count();
    }

    SystemClock clock;
    FrameLoop loop;
    MultiplayerLayer server;
    std::vector<std::unique_ptr<MultiplayerLayer>> clients;
    std::vector<PeerId> peers;
    ConnectionSet conn;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> line = std::vector<uint8_t>(60, 9);
    uint64_t received = 0;
};

Fanout& fanout(int n) {
    static std::unique_ptr<Fanout> f;
    static int size = 0;
    if (size != n) {
        f.reset();
        f = std::make_unique<Fanout>(n);
        size = n;
    }
    return *f;
}

void BM_WsSendCalls(benchmark::State& state) {
    Fanout& f = fanout(static_cast<int>(state.range(0)));
    uint64_t sent = 0;
    for (auto _ : state) state.SetIterationTime(f.round(sent));
    state.counters["peers"] = static_cast<double>(f.peers.size());
    state.counters["frames_per_round"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}

void BM_WsFanoutRound(benchmark::State& state) {
    Fanout& f = fanout(static_cast<int>(state.range(0)));
    uint64_t sent = 0;
    for (auto _ : state) f.round(sent);
    state.counters["peers"] = static_cast<double>(f.peers.size());
    state.counters["frames_per_round"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}

void BM_WsFanoutBurst(benchmark::State& state) {
    Fanout& f = fanout(static_cast<int>(state.range(0)));
    uint64_t sent = 0;
    for (auto _ : state) f.round(sent, static_cast<int>(state.range(1)));
    state.counters["peers"] = static_cast<double>(f.peers.size());
    state.counters["frames_per_round"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_WsSendCalls)->Arg(500)->Arg(2000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsFanoutRound)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsFanoutBurst)->Args({500, 5})->Args({2000, 5})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
