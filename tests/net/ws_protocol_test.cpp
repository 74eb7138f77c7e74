// The WebSocket server as an outside client meets it, byte by byte over a real socket on
// 127.0.0.1: the HTTP answers and their Server header, the handshake and its echo, how
// messages are read, the close codes, and the keep-alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "engine/loop/clock.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/wire.h"
#include "engine/net/ws_transport.h"
#include "net/raw_ws_client.h"
#include "net/server_watch.h"
#include "shared/remote_calls.h"
#include "support/pump.h"

namespace talvor {
namespace {

using test::pump_for;
using test::pump_until;
using test::RawWsClient;
using test::WsFrame;
using namespace std::chrono_literals;

std::vector<uint8_t> chat_frame(const std::string& text) {
    std::vector<uint8_t> f;
    EXPECT_TRUE(rpc::encode(rpc::SubmitChat{text}, f));
    return f;
}

class WsProtocolTest : public ::testing::Test, protected test::ServerWatch {
protected:
    WsProtocolTest() : loop(clock), server(loop) {
        watch(server);
    }

    void listen(WsKeepAlive keep_alive = {}, std::vector<std::string> origins = {}) {
        WsServerOptions o;
        o.port = 0;
        o.bind_address = "127.0.0.1";
        o.keep_alive = keep_alive;
        o.allowed_origins = std::move(origins);
        std::error_code ec;
        auto t = make_ws_server(loop, o, ec);
        ASSERT_TRUE(t) << ec.message();
        port = ws_local_port(*t);
        server.install(std::move(t));
    }

    // Upgrades, reads the handshake and (unless told not to) echoes it; returns the id.
    PeerId join(RawWsClient& c, bool echo = true) {
        EXPECT_TRUE(c.connect(port));
        c.write(RawWsClient::upgrade_request());
        EXPECT_TRUE(pump_until(loop, [&] { return !c.frames().empty(); }));
        const auto frames = c.frames();
        if (frames.empty()) return 0;
        const PeerId id = wire::decode_handshake(frames[0].payload);
        EXPECT_GE(id, 2);
        if (echo) c.send(test::BINARY, frames[0].payload);
        return id;
    }

    SystemClock clock;
    FrameLoop loop;
    MultiplayerLayer server;
    int port = 0;
};

TEST_F(WsProtocolTest, EveryHttpAnswerNamesTheProgramWithoutALibraryOrVersion) {
    listen();
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"a plain page request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
        {"an unknown WebSocket version",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 426"},
        {"an upgrade without its key",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400"},
        {"a good upgrade", RawWsClient::upgrade_request("/oyun"), "HTTP/1.1 101"},
    };
    for (const Case& k : cases) {
        RawWsClient c(loop.io());
        ASSERT_TRUE(c.connect(port)) << k.what;
        c.write(k.request);
        ASSERT_TRUE(pump_until(loop, [&] { return c.http_answer().has_value(); })) << k.what;
        const std::string answer = *c.http_answer();
        EXPECT_TRUE(answer.starts_with(k.status)) << k.what << ":\n" << answer;
        EXPECT_NE(answer.find("\r\nServer: Talvor\r\n"), std::string::npos) << k.what << ":\n" << answer;
        EXPECT_EQ(answer.find("Beast"), std::string::npos) << k.what;
        EXPECT_EQ(answer.find("Boost"), std::string::npos) << k.what;
    }
}

TEST_F(WsProtocolTest, AnOperatorsOriginListRefusesOtherPagesButNotPrograms) {
    listen({}, parse_ws_origins(" https://oyun.example.org/ , http://127.0.0.1:8081,"));
    struct Case {
        const char* what;
        std::string origin_line;
        const char* status;
    };
    const Case cases[] = {
        {"a listed page", "Origin: https://oyun.example.org\r\n", "HTTP/1.1 101"},
        {"a listed page, other letter case", "Origin: HTTP://127.0.0.1:8081\r\n", "HTTP/1.1 101"},
        {"a program without Origin", "", "HTTP/1.1 101"},
        {"another page", "Origin: https://kotu.example.org\r\n", "HTTP/1.1 403"},
        {"a listed host on another port", "Origin: http://127.0.0.1:9999\r\n", "HTTP/1.1 403"},
        {"a listed origin with a path", "Origin: https://oyun.example.org/x\r\n", "HTTP/1.1 403"},
    };
    for (const Case& k : cases) {
        RawWsClient c(loop.io());
        ASSERT_TRUE(c.connect(port)) << k.what;
        std::string request = RawWsClient::upgrade_request();
        request.insert(request.size() - 2, k.origin_line);
        c.write(request);
        ASSERT_TRUE(pump_until(loop, [&] { return c.http_answer().has_value(); })) << k.what;
        const std::string answer = *c.http_answer();
        EXPECT_EQ(answer.rfind(k.status, 0), 0u) << k.what << ":\n" << answer;
        EXPECT_NE(answer.find("\r\nServer: Talvor\r\n"), std::string::npos) << k.what << ":\n" << answer;
        if (std::string(k.status) == "HTTP/1.1 101") {
            // Through: the handshake frame follows as for any link.
            EXPECT_TRUE(pump_until(loop, [&] { return !c.frames().empty(); })) << k.what;
        } else {
            EXPECT_TRUE(pump_until(loop, [&] { return c.ended(); })) << k.what;
        }
    }
}

TEST_F(WsProtocolTest, CallsBeforeTheEchoHaveNoSenderAndAreDroppedAndCounted) {
    listen();
    RawWsClient c(loop.io());
    ASSERT_TRUE(c.connect(port));
    // The call rides right behind the upgrade, before the client could know its id.
    c.write(RawWsClient::upgrade_request());
    c.send(test::BINARY, chat_frame("erken"));
    ASSERT_TRUE(pump_until(loop, [&] { return !c.frames().empty() && server.dropped_frames() == 1; }));
    const std::vector<uint8_t> handshake = c.frames()[0].payload;
    const PeerId id = wire::decode_handshake(handshake);
    ASSERT_GE(id, 2);
    EXPECT_EQ(opened, std::vector<PeerId>{id});  // connected all the same: the login time-out runs
    EXPECT_FALSE(server.peer_confirmed(id));

    // An echo with another id proves nothing, and calls stay unheard.
    c.send(test::BINARY, wire::encode_handshake(id == 2 ? 3 : id - 1));
    c.send(test::BINARY, chat_frame("hâlâ erken"));
    ASSERT_TRUE(pump_until(loop, [&] { return server.dropped_frames() == 3; }));
    EXPECT_TRUE(chats.empty());

    c.send(test::BINARY, handshake);
    c.send(test::BINARY, chat_frame("merhaba"));
    ASSERT_TRUE(pump_until(loop, [&] { return chats.size() == 1; }));
    EXPECT_EQ(chats[0], std::make_pair(id, std::string("merhaba")));
    EXPECT_TRUE(server.peer_confirmed(id));
    // A second echo is one control frame too many.
    c.send(test::BINARY, handshake);
    ASSERT_TRUE(pump_until(loop, [&] { return server.dropped_frames() == 4; }));
    EXPECT_TRUE(closed.empty());  // bad frames never close the link
}

TEST_F(WsProtocolTest, HowMessagesAreReadAndWhichCloseCodesAnswerBrokenOnes) {
    listen();
    const std::vector<uint8_t> chat = chat_frame("selam");
    const std::span<const uint8_t> whole(chat);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t chats;         // calls taken
        uint16_t close_code;  // the server's close frame, 0 for none
    };
    std::vector<uint8_t> fragmented = test::ws_frame(test::BINARY, whole.subspan(0, 2), false);
    for (auto b : test::ws_frame(test::CONTINUATION, whole.subspan(2, 3), false)) fragmented.push_back(b);
    for (auto b : test::ws_frame(test::CONTINUATION, whole.subspan(5), true)) fragmented.push_back(b);
    std::vector<uint8_t> ping_between = test::ws_frame(test::BINARY, whole.subspan(0, 4), false);
    for (auto b : test::ws_frame(test::PING, std::string("?"))) ping_between.push_back(b);
    for (auto b : test::ws_frame(test::CONTINUATION, whole.subspan(4), true)) ping_between.push_back(b);
    const std::vector<uint8_t> bad_utf8{0x05, 0x01, 0x00, 0xC3};
    const std::vector<uint8_t> huge(wire::MAX_FRAME_SIZE + 1, 0);
    const Case cases[] = {
        {"one binary message", test::ws_frame(test::BINARY, whole), 1, 0},
        {"a message in three fragments", fragmented, 1, 0},
        {"a ping between fragments", ping_between, 1, 0},
        {"a text message is read like a binary one", test::ws_frame(test::TEXT, whole), 1, 0},
        {"a text message that is not UTF-8", test::ws_frame(test::TEXT, bad_utf8), 0, 1007},
        {"a message over 65 536 bytes", test::ws_frame(test::BINARY, huge), 0, 1009},
        {"an unmasked frame", test::ws_frame(test::BINARY, whole, true, false), 0, 1002},
        {"the client closes", test::ws_frame(test::CLOSE, std::vector<uint8_t>{0x03, 0xE8}), 0, 1000},
    };
    for (const Case& k : cases) {
        chats.clear();
        closed.clear();
        RawWsClient c(loop.io());
        const PeerId id = join(c);
        c.write(k.bytes);
        [&] {
        if (k.close_code == 0) {
            ASSERT_TRUE(pump_until(loop, [&] { return chats.size() == k.chats; })) << k.what;
            pump_for(loop, 0.05);
            EXPECT_EQ(chats.size(), k.chats) << k.what;
            EXPECT_TRUE(c.frames_of(test::CLOSE).empty()) << k.what;
            EXPECT_TRUE(closed.empty()) << k.what;
        } else {
            // The server closes its side after the close frame; its peer_closed follows once the
            // client closes too (or the grace runs out).
            ASSERT_TRUE(pump_until(loop, [&] { return !c.frames_of(test::CLOSE).empty() && c.ended(); })) << k.what;
            EXPECT_EQ(c.frames_of(test::CLOSE)[0].close_code(), k.close_code) << k.what;
            EXPECT_TRUE(chats.empty()) << k.what;
        }
        }();
        // The case's own link goes now, not during the next case.
        c.close();
        EXPECT_TRUE(pump_until(loop, [&] { return !closed.empty(); })) << k.what;
        EXPECT_EQ(closed, std::vector<PeerId>{id}) << k.what;
    }
    // A ping is answered with a pong of the same payload.
    RawWsClient c(loop.io());
    join(c);
    c.write(test::ws_frame(test::PING, std::string("tık")));
    ASSERT_TRUE(pump_until(loop, [&] { return !c.frames_of(test::PONG).empty(); }));
    const auto pong = c.frames_of(test::PONG)[0].payload;
    EXPECT_EQ(std::string(pong.begin(), pong.end()), "tık");
}

TEST_F(WsProtocolTest, ASilentPeerIsPingedThenClosedWithGoingAway) {
    // The real rule, shortened: a ping after 200 ms of silence, the close after 500 ms.
    listen({200ms, 500ms});
    RawWsClient c(loop.io());
    const PeerId id = join(c);
    const auto last_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until(loop, [&] { return !c.frames_of(test::CLOSE).empty(); }, 5.0));
    const auto silence = std::chrono::steady_clock::now() - last_sent;
    EXPECT_GE(silence, 500ms);

    // Handshake, one ping, the close: nothing else.
    const auto frames = c.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].opcode, test::PING);
    const WsFrame& close = frames[2];
    EXPECT_EQ(close.close_code(), WS_IDLE_CLOSE_CODE);
    EXPECT_EQ(close.close_code(), 1001);
    EXPECT_EQ(close.close_reason(), "zaman aşımı");
    EXPECT_EQ(close.close_reason(), WS_IDLE_CLOSE_REASON);
    // A peer that does not answer the close is cut off after the grace.
    ASSERT_TRUE(pump_until(loop, [&] { return c.ended() && closed.size() == 1; }, 5.0));
    EXPECT_EQ(closed, std::vector<PeerId>{id});
}

TEST_F(WsProtocolTest, APeerThatAnswersPingsOrTalksStaysLinked) {
    // Margins wide enough for a loaded machine: talk every 100 ms against a 400 ms ping.
    listen({400ms, 1000ms});
    RawWsClient quiet(loop.io()), talker(loop.io());
    join(quiet);
    join(talker);
    // For three times the close delay: `quiet` answers every ping, `talker` sends a call
    // every 100 ms and so is never silent long enough to be pinged.
    size_t ponged = 0;
    const auto end = std::chrono::steady_clock::now() + 3000ms;
    auto next_talk = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        pump_for(loop, 0.01);
        const auto pings = quiet.frames_of(test::PING);
        for (; ponged < pings.size(); ++ponged) quiet.send(test::PONG, pings[ponged].payload);
        if (std::chrono::steady_clock::now() >= next_talk) {
            talker.send(test::BINARY, chat_frame("buradayım"));
            next_talk += 100ms;
        }
    }
    EXPECT_GE(ponged, 2u);
    EXPECT_TRUE(quiet.frames_of(test::CLOSE).empty());
    EXPECT_TRUE(talker.frames_of(test::PING).empty());
    EXPECT_TRUE(talker.frames_of(test::CLOSE).empty());
    EXPECT_TRUE(closed.empty());
}

TEST_F(WsProtocolTest, TwoEndsOfOursKeepASilentLinkAlive) {
    listen({400ms, 1000ms});
    MultiplayerLayer client(loop);
    int lost = 0;
    Connection on_lost = client.server_disconnected.connect([&] { ++lost; });
    WsClientOptions o;
    o.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    o.keep_alive = {400ms, 1000ms};
    std::error_code ec;
    client.install(make_ws_client(loop, o, ec));
    ASSERT_TRUE(pump_until(loop, [&] { return client.status() == ConnectionStatus::connected; }));
    pump_for(loop, 2.5);
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(closed.empty());
    EXPECT_TRUE(server.peer_confirmed(client.unique_id()));
}

}  // namespace
}  // namespace talvor
