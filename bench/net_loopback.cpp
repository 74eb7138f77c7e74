// Real loopback traffic: one ENet server sending a 440-byte snapshot to each of 256 ENet
// clients (the load of one network tick; the server runs 20 per second), and calls crossing
// the in-memory network. All sockets are on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "shared/remote_calls.h"

namespace {

using namespace talvor;

void pump(FrameLoop& loop, const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(1));
        loop.step(0.0);
    }
}

struct Fanout {
    explicit Fanout(int clients) : loop(clock), server(loop) {
        std::error_code ec;
        auto t = make_enet_server(loop, {0, static_cast<size_t>(clients), "127.0.0.1"}, ec);
        port = enet_local_port(*t);
        server.install(std::move(t));
        for (int i = 0; i < clients; ++i) {
            auto layer = std::make_unique<MultiplayerLayer>(loop);
            layer->set_receiver([this](PeerId, int, std::span<const uint8_t> f) {
                ++received;
                return !f.empty();
            });
            layer->install(make_enet_client(loop, "127.0.0.1", port, 5.0, ec));
            this->clients.push_back(std::move(layer));
        }
        pump(loop, [&] { return server.peers().size() == static_cast<size_t>(clients); }, 30.0);
    }
    SystemClock clock;
    FrameLoop loop;
    MultiplayerLayer server;
    std::vector<std::unique_ptr<MultiplayerLayer>> clients;
    int port = 0;
    uint64_t received = 0;
};

// One tick of the server's sending: encode and queue a 440-byte snapshot per client, then the
// end-of-frame flush that hands the datagrams to the kernel. The clients' receiving is left out
// of the measured time, which is CPU time (the machine may be busy with other work).
void BM_EnetSnapshotFanout(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Fanout f(n);
    if (f.server.peers().size() != static_cast<size_t>(n)) {
        state.SkipWithError("clients did not connect");
        return;
    }
    const rpc::ReceiveSnapshot snapshot{std::vector<uint8_t>(440, 0x3C)};
    const std::vector<PeerId> peers(f.server.peers().begin(), f.server.peers().end());
    uint64_t expected = 0;
    for (auto _ : state) {
        for (PeerId p : peers) rpc::send(f.server, p, snapshot);
        f.loop.step(0.0);  // the flush
        state.PauseTiming();
        expected += peers.size();
        pump(f.loop, [&] { return f.received >= expected; }, 2.0);
        expected = f.received;
        state.ResumeTiming();
    }
    state.counters["clients"] = n;
    // Share of one core that 20 such ticks a second take: 20 × (measured time per tick).
    state.counters["core_share_at_20Hz"] = benchmark::Counter(static_cast<double>(state.iterations()) / 20.0,
                                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EnetSnapshotFanout)->Arg(256)->Unit(benchmark::kMicrosecond);

// A reliable call from each of 100 clients and an answer back, through the in-memory network.
void BM_MemoryRoundTrips(benchmark::State& state) {
    ManualClock clock;
    FrameLoop loop(clock);
    MemoryNetwork net(loop);
    MultiplayerLayer server(loop);
    server.install(net.make_server());
    uint64_t answers = 0;
    server.set_receiver([&](PeerId from, int, std::span<const uint8_t> f) {
        return rpc::dispatch(f, from, true, [&](PeerId p, const auto&) { rpc::send(server, p, rpc::ReceiveChat{"", "tamam"}); }) ==
               rpc::DecodeError::none;
    });
    std::vector<std::unique_ptr<MultiplayerLayer>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<MultiplayerLayer>(loop));
        clients.back()->set_receiver([&](PeerId, int, std::span<const uint8_t>) {
            ++answers;
            return true;
        });
        clients.back()->install(net.make_client());
    }
    loop.step(0.0);
    for (auto _ : state) {
        for (auto& c : clients) rpc::send(*c, 1, rpc::SubmitChat{"merhaba"});
        loop.step(0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(answers));
}
BENCHMARK(BM_MemoryRoundTrips);

}  // namespace

BENCHMARK_MAIN();
