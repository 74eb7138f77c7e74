// The WebSocket server's send queue: frames queued faster than the link drains keep their
// order and bytes, and a kick still delivers everything queued before it.
#include <gtest/gtest.h>

#include "engine/loop/clock.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/wire.h"
#include "engine/net/ws_transport.h"
#include "support/pump.h"

namespace talvor {
namespace {

using test::pump_until;

// Frame `n`: a length that varies between a few bytes and several kilobytes, filled with
// bytes derived from n, so a reordered, cut or mixed-up frame shows.
std::vector<uint8_t> frame_of(int n) {
    std::vector<uint8_t> f(3 + static_cast<size_t>((n * 7919) % 6000));
    f[0] = 0x01;  // any kind but the control one
    f[1] = static_cast<uint8_t>(n);
    f[2] = static_cast<uint8_t>(n >> 8);
    for (size_t i = 3; i < f.size(); ++i) f[i] = static_cast<uint8_t>(n + i);
    return f;
}

TEST(WsSendQueue, BurstsAcrossFramesArriveWholeAndInOrderBeforeAKick) {
    SystemClock clock;
    FrameLoop loop(clock);
    MultiplayerLayer server(loop), client(loop);
    std::vector<PeerId> opened;
    int lost = 0;
    ConnectionSet events;
    events += server.peer_connected.connect([&](PeerId p) { opened.push_back(p); });
    events += client.server_disconnected.connect([&] { ++lost; });
    std::vector<std::vector<uint8_t>> got;
    client.set_receiver([&](PeerId, int, std::span<const uint8_t> f) {
        got.emplace_back(f.begin(), f.end());
        return true;
    });

    WsServerOptions so;
    so.port = 0;
    so.bind_address = "127.0.0.1";
    std::error_code ec;
    auto st = make_ws_server(loop, so, ec);
    ASSERT_TRUE(st) << ec.message();
    const int port = ws_local_port(*st);
    server.install(std::move(st));
    WsClientOptions co;
    co.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    auto ct = make_ws_client(loop, co, ec);
    ASSERT_TRUE(ct) << ec.message();
    client.install(std::move(ct));
    ASSERT_TRUE(pump_until(loop, [&] { return opened.size() == 1 && client.status() == ConnectionStatus::connected; }));
    const PeerId peer = opened[0];

    // Hundreds of kilobytes in one frame outrun the socket's first writes, so later bursts
    // queue behind a write still under way; both channels share the one ordered stream. All of
    // it together stays under the bound for a peer that does not read (WS_UNSENT_LIMIT).
    int n = 0;
    for (; n < 200; ++n) ASSERT_TRUE(server.send(peer, n % 2, Delivery::reliable, frame_of(n)));
    for (int burst = 0; burst < 5; ++burst) {
        loop.io().poll();
        loop.step(0.0);
        for (int i = 0; i < 20; ++i, ++n) ASSERT_TRUE(server.send(peer, CHANNEL_STATE, Delivery::unreliable_sequenced, frame_of(n)));
    }
    server.close_peer(peer);
    EXPECT_FALSE(server.send(peer, CHANNEL_RELIABLE, Delivery::reliable, frame_of(n)));

    ASSERT_TRUE(pump_until(loop, [&] { return lost == 1; }, 20.0)) << got.size() << " frames arrived";
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], frame_of(i)) << "frame " << i;
}

}  // namespace
}  // namespace talvor
