// A WebSocket peer that never reads cannot make the server hold its traffic without end: its
// state frames are dropped first, and once its reliable frames alone pass the bound it is
// closed with a line in the log. The server runs its sockets on network threads, as a real one.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/loop/clock.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/ws_transport.h"
#include "support/pump.h"

namespace talvor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using test::pump_until;

class WsSlowReaderTest : public ::testing::Test {
protected:
    WsSlowReaderTest() : loop(clock), server(loop) {
        events += server.peer_connected.connect([this](PeerId p) { opened.push_back(p); });
        events += server.peer_disconnected.connect([this](PeerId p) { closed.push_back(p); });
        WsServerOptions o;
        o.port = 0;
        o.bind_address = "127.0.0.1";
        o.network_threads = 2;
        // Written on a network thread, read here: the lines must come over to this thread.
        o.log.error = [this](const std::string& line) {
            errors.push_back(line);
            error_threads.push_back(std::this_thread::get_id());
        };
        std::error_code ec;
        auto t = make_ws_server(loop, o, ec);
        EXPECT_TRUE(t) << ec.message();
        port = ws_local_port(*t);
        server.install(std::move(t));
    }

    // A client that completes the WebSocket handshake and then reads nothing; its receive
    // buffer is small so that the server's side fills quickly.
    void connect_reader() {
        reader.next_layer().socket().open(tcp::v4());
        reader.next_layer().socket().set_option(asio::socket_base::receive_buffer_size(4096));
        reader.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
        reader.handshake("127.0.0.1", "/");
        ASSERT_TRUE(pump_until(loop, [&] { return opened.size() == 1; }));
    }

    static std::vector<uint8_t> frame(uint32_t n) {
        std::vector<uint8_t> f(48 * 1024, static_cast<uint8_t>(n));
        f[0] = 0x01;
        std::memcpy(f.data() + 1, &n, sizeof n);
        return f;
    }

    // Sends one frame a loop step to the reader until it is closed or `limit` bytes went out.
    size_t send_until_closed(int channel, Delivery delivery, size_t limit) {
        size_t sent = 0;
        for (uint32_t n = 0; sent < limit && closed.empty(); ++n) {
            const auto f = frame(n);
            if (server.send(opened[0], channel, delivery, f)) sent += f.size();
            test::pump_for(loop, 0.001);
        }
        return sent;
    }

    SystemClock clock;
    FrameLoop loop;
    MultiplayerLayer server;
    ConnectionSet events;
    std::vector<PeerId> opened, closed;
    std::vector<std::string> errors;
    std::vector<std::thread::id> error_threads;
    int port = 0;
    asio::io_context client_io;
    beast::websocket::stream<beast::tcp_stream> reader{client_io};
};

TEST_F(WsSlowReaderTest, ReliableFramesPastTheBoundCloseThePeerWithALogLine) {
    connect_reader();
    const size_t sent = send_until_closed(CHANNEL_RELIABLE, Delivery::reliable, 64u << 20);
    ASSERT_TRUE(pump_until(loop, [&] { return closed.size() == 1 && !errors.empty(); }));
    EXPECT_EQ(closed[0], opened[0]);
    // The bound plus what the two kernels' socket buffers took.
    EXPECT_LT(sent, 24u << 20);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("[Ağ] Okumayan bağlantı kapatıldı (127.0.0.1): ")) << errors[0];
    EXPECT_EQ(error_threads[0], std::this_thread::get_id());
}

TEST_F(WsSlowReaderTest, StateFramesAreDroppedInsteadAndTheRestArriveInOrder) {
    connect_reader();
    const uint32_t frames = 600;  // about 28 MiB, far past the bound
    for (uint32_t n = 0; n < frames; ++n) {
        ASSERT_TRUE(server.send(opened[0], CHANNEL_STATE, Delivery::unreliable_sequenced, frame(n)));
        test::pump_for(loop, 0.001);
    }
    EXPECT_TRUE(closed.empty());

    // Reading at last: the handshake frame, then state frames in order with the stale ones gone,
    // up to the very last one sent.
    beast::flat_buffer buffer;
    reader.read(buffer);
    buffer.clear();
    std::vector<uint32_t> got;
    while (got.empty() || got.back() != frames - 1) {
        reader.read(buffer);
        ASSERT_EQ(buffer.size(), 48u * 1024);
        uint32_t n = 0;
        std::memcpy(&n, static_cast<const uint8_t*>(buffer.cdata().data()) + 1, sizeof n);
        buffer.clear();
        ASSERT_TRUE(got.empty() || n > got.back()) << n << " after " << got.back();
        got.push_back(n);
    }
    EXPECT_LT(got.size(), frames / 2);
    EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace talvor
