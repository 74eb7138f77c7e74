// The handshake over ENet as an outside client meets it: a raw ENet host on 127.0.0.1 that
// sends calls before, with and after its echo of the server's handshake.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include "engine/loop/clock.h"
#include "engine/net/enet_transport.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/wire.h"
#include "shared/remote_calls.h"
#include "support/pump.h"

namespace talvor {
namespace {

using test::pump_until;

// A client host of bare ENet, serviced from the test's pump.
struct RawEnetClient {
    // A null address makes a host that accepts no connections; it has room for the one outgoing
    // peer.
    RawEnetClient() {
        enet_initialize();
        host = enet_host_create(nullptr, 1, CHANNEL_COUNT, 0, 0);
    }
    ~RawEnetClient() {
        // The peer lives in memory owned by the host, so it is reset first. A reset sends the
        // server no notice.
        if (peer) enet_peer_reset(peer);
        if (host) enet_host_destroy(host);
    }
    void connect(int port) {
        ENetAddress a;
        enet_address_set_host_ip(&a, "127.0.0.1");
        a.port = static_cast<enet_uint16>(port);
        // Only starts the connection; it is usable once service() has seen the CONNECT event and
        // set up.
        peer = enet_host_connect(host, &a, CHANNEL_COUNT, 0);
    }
    void service() {
        ENetEvent e;
        // A time-out of 0 never blocks, so this drains what is pending and returns to the pump,
        // which runs the server on the same thread.
        while (enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) up = true;
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                // Copied out because the packet is destroyed on the next line; a received packet
                // belongs to the receiver.
                received.emplace_back(e.packet->data, e.packet->data + e.packet->dataLength);
                enet_packet_destroy(e.packet);
            }
        }
    }
    void send(int channel, std::span<const uint8_t> frame) {
        ENetPacket* p = enet_packet_create(frame.data(), frame.size(), channel == CHANNEL_RELIABLE ? ENET_PACKET_FLAG_RELIABLE : 0);
        enet_peer_send(peer, static_cast<enet_uint8>(channel), p);
        // Sends at once instead of at the next service() call.
        enet_host_flush(host);
    }
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    bool up = false;
    std::vector<std::vector<uint8_t>> received;
};

TEST(EnetHandshake, CallsBeforeTheEchoHaveNoSenderAndAreDroppedAndCounted) {
    SystemClock clock;
    FrameLoop loop(clock);
    MultiplayerLayer server(loop);
    std::vector<std::pair<PeerId, std::string>> chats;
    server.set_receiver([&](PeerId from, int, std::span<const uint8_t> f) {
        // A frame that does not decode makes the receiver return false.
        return rpc::dispatch(f, from, true, [&](PeerId p, const auto& call) {
                   if constexpr (std::is_same_v<std::decay_t<decltype(call)>, rpc::SubmitChat>)
                       chats.emplace_back(p, call.text);
               }) == rpc::DecodeError::none;
    });
    std::error_code ec;
    auto t = make_enet_server(loop, {0, 8, "127.0.0.1"}, ec);
    ASSERT_TRUE(t) << ec.message();
    // Port 0 lets the system choose, and the real one has to be read before the transport is moved
    // into the layer.
    const int port = enet_local_port(*t);
    server.install(std::move(t));

    RawEnetClient c;
    ASSERT_TRUE(c.host);
    c.connect(port);
    ASSERT_TRUE(pump_until(loop, [&] {
        c.service();
        return c.up;
    }));
    // At once, without waiting for the handshake.
    std::vector<uint8_t> early;
    ASSERT_TRUE(rpc::encode(rpc::SubmitChat{"erken"}, early));
    c.send(CHANNEL_RELIABLE, early);
    ASSERT_TRUE(pump_until(loop, [&] {
        c.service();
        // Both must have happened: the server's handshake has arrived here, and the early call has
        // been counted as dropped there.
        return !c.received.empty() && server.dropped_frames() == 1;
    }));
    const std::vector<uint8_t> handshake = c.received[0];
    const PeerId id = wire::decode_handshake(handshake);
    // Id 1 is the server's own, so clients start at 2.
    ASSERT_GE(id, 2);
    EXPECT_TRUE(chats.empty());

    c.send(CHANNEL_RELIABLE, handshake);
    std::vector<uint8_t> later;
    ASSERT_TRUE(rpc::encode(rpc::SubmitChat{"merhaba"}, later));
    // Sent right behind the echo without waiting. Both use the reliable channel, which ENet
    // delivers in order, so the server knows the sender before it reads this call.
    c.send(CHANNEL_RELIABLE, later);
    ASSERT_TRUE(pump_until(loop, [&] {
        c.service();
        return chats.size() == 1;
    }));
    EXPECT_EQ(chats[0], std::make_pair(id, std::string("merhaba")));
    // Still only the early call: neither the echo nor the later chat counts as dropped.
    EXPECT_EQ(server.dropped_frames(), 1u);
    EXPECT_TRUE(server.peer_confirmed(id));
}

}  // namespace
}  // namespace talvor
