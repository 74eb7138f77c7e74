// WebSocket (ws:// and wss://) with real sockets on 127.0.0.1 and ::1.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "engine/loop/clock.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/ws_transport.h"
#include "shared/remote_calls.h"
#include "support/pump.h"
#include "test_certs.h"

namespace talvor {
namespace {

using test::pump_until;

// One end of a link, server or client: a MultiplayerLayer whose signals become counters and lists
// that the tests poll. The callbacks capture this, so an End has to stay where it was built. The
// server flag goes to rpc::dispatch and settles which direction of call is acceptable: ReceiveChat
// is taken by a client End and refused by a server End.
struct End {
    End(FrameLoop& loop, bool server) : layer(loop) {
        events += layer.connected_to_server.connect([this] { ++connected; });
        events += layer.connection_failed.connect([this] { ++failed; });
        events += layer.server_disconnected.connect([this] { ++lost; });
        events += layer.peer_connected.connect([this](PeerId p) { opened.push_back(p); });
        events += layer.peer_disconnected.connect([this](PeerId p) { closed.push_back(p); });
        // The result tells the layer whether the frame was usable: a decode error gives false, and
        // that is how the forged call below shows up in dropped_frames().
        layer.set_receiver([this, server](PeerId from, int, std::span<const uint8_t> f) {
            return rpc::dispatch(f, from, server, [&](PeerId p, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       // The lambda is instantiated for each call type it receives, and if
                       // constexpr discards the branches that do not fit, so call.text is compiled
                       // only for the two chat types.
                       if constexpr (std::is_same_v<T, rpc::SubmitChat>) texts.push_back(call.text);
                       if constexpr (std::is_same_v<T, rpc::ReceiveChat>) texts.push_back(call.text);
                       if constexpr (std::is_same_v<T, rpc::SubmitState> || std::is_same_v<T, rpc::ReceiveSnapshot>)
                           ++states;
                       senders.push_back(p);
                   }) == rpc::DecodeError::none;
        });
    }
    MultiplayerLayer layer;
    // Declared after layer, so it is destroyed first, while the signals it is connected to still
    // exist.
    ConnectionSet events;
    int connected = 0, failed = 0, lost = 0, states = 0;
    std::vector<PeerId> opened, closed, senders;
    std::vector<std::string> texts;
};

// Built once, on first use. listen() and the default pin in connect() must refer to the same
// certificate, and a second make_test_cert() call gives a different one even for the same name.
const test::TestCert& server_cert() {
    static const test::TestCert c = test::make_test_cert("talvor-sunucu");
    return c;
}

struct Endpoint {
    const char* bind;
    // The address as a URL needs it, with brackets around IPv6; bind stays bare because
    // make_address() and the peer_address() comparison take it that way.
    const char* url_host;
    bool tls;
    int threads = 0;  // network threads of the server; 0: its sockets on the test's loop
};

class WsTransportTest : public ::testing::TestWithParam<Endpoint> {
protected:
    WsTransportTest() : loop(clock) {}
    // Starts a server on a port the system picks and returns that port, or 0 when creation failed.
    // The failure is recorded without ending the test, hence the ASSERT_GT(port, 0) in callers.
    int listen(End& server, const Endpoint& e, const test::TestCert* cert) {
        WsServerOptions o;
        o.port = 0;
        o.bind_address = e.bind;
        if (cert) o.tls = TlsServerOptions{cert->key_pem, cert->cert_pem};
        o.network_threads = e.threads;
        std::error_code ec;
        auto t = make_ws_server(loop, o, ec);
        EXPECT_FALSE(ec) << ec.message();
        if (!t) return 0;
        const int port = ws_local_port(*t);
        server.layer.install(std::move(t));
        return port;
    }
    // Only starts the attempt; success or failure arrives through the client's signals while the
    // loop is pumped. An empty pinned_pem stands for the shared server certificate. A failed
    // ASSERT_TRUE leaves this function but not the calling test.
    void connect(End& client, const Endpoint& e, int port, const std::string& pinned_pem = "",
                 const std::string& name = "talvor-sunucu", double timeout = 30.0) {
        WsClientOptions o;
        o.url = std::string(e.tls ? "wss://" : "ws://") + e.url_host + ":" + std::to_string(port) + "/";
        o.handshake_timeout = timeout;
        if (e.tls) {
            o.tls.mode = TlsClientOptions::Mode::pinned;
            o.tls.pinned = PinnedCertificate::from_pem(pinned_pem.empty() ? server_cert().cert_pem : pinned_pem);
            o.tls.expected_name = name;
        }
        std::error_code ec;
        auto t = make_ws_client(loop, o, ec);
        ASSERT_TRUE(t) << ec.message();
        client.layer.install(std::move(t));
    }
    // Built before loop, whose constructor takes it, and destroyed after it.
    SystemClock clock;
    FrameLoop loop;
};

TEST_P(WsTransportTest, CallsCrossAndLinksCloseBothWays) {
    const Endpoint e = GetParam();
    End server(loop, true), a(loop, false), b(loop, false);
    const int port = listen(server, e, e.tls ? &server_cert() : nullptr);
    ASSERT_GT(port, 0);
    connect(a, e, port);
    connect(b, e, port);
    // Both ends report the link separately, so the wait includes the server's view; the sends to
    // ida further down need the peer open there.
    ASSERT_TRUE(pump_until(loop, [&] { return a.connected == 1 && b.connected == 1 && server.opened.size() == 2; }));
    const PeerId ida = a.layer.unique_id();
    EXPECT_NE(ida, b.layer.unique_id());

    ASSERT_TRUE(rpc::send(a.layer, 1, rpc::SubmitChat{"merhaba"}));
    ASSERT_TRUE(rpc::send(a.layer, 1, rpc::SubmitState{{1, 2, 3}, 0.5}));
    ASSERT_TRUE(rpc::send(server.layer, ida, rpc::ReceiveChat{"", "selam"}));
    ASSERT_TRUE(rpc::send(server.layer, ida, rpc::ReceiveSnapshot{std::vector<uint8_t>(440, 7)}));
    // The server's chat is not part of the condition: it was sent before the state, so it must be
    // there once the state has been counted.
    ASSERT_TRUE(pump_until(loop, [&] { return server.states == 1 && a.states == 1 && a.texts.size() == 1; }));
    EXPECT_EQ(server.texts, std::vector<std::string>{"merhaba"});
    EXPECT_EQ(server.senders, (std::vector<PeerId>{ida, ida}));
    EXPECT_EQ(a.senders, (std::vector<PeerId>{1, 1}));

    // A server-to-client call from a client is dropped by the server.
    std::vector<uint8_t> forged;
    ASSERT_TRUE(rpc::encode(rpc::ReceiveChat{"", "sahte"}, forged));
    ASSERT_TRUE(a.layer.send(1, CHANNEL_RELIABLE, Delivery::reliable, forged));
    // Exactly one drop: the valid calls before it were accepted. The link survives the refusal,
    // since the farewell below still goes to the same peer.
    ASSERT_TRUE(pump_until(loop, [&] { return server.layer.dropped_frames() == 1; }));

    // A kick: the last call still arrives, then the link drops.
    ASSERT_TRUE(rpc::send(server.layer, ida, rpc::ReceiveChat{"", "güle güle"}));
    server.layer.close_peer(ida);
    ASSERT_TRUE(pump_until(loop, [&] { return a.lost == 1 && server.closed.size() == 1; }));
    EXPECT_EQ(a.texts.back(), "güle güle");
    server.layer.close_peer(ida);

    // The whole server going away is a lost connection for the others.
    server.layer.close();
    ASSERT_TRUE(pump_until(loop, [&] { return b.lost == 1; }));
    // The end of an established link counts as lost; failed is kept for attempts that never
    // connected.
    EXPECT_EQ(a.failed + b.failed, 0);
}

TEST_P(WsTransportTest, ClientCloseIsSeenByTheServer) {
    const Endpoint e = GetParam();
    End server(loop, true), a(loop, false);
    const int port = listen(server, e, e.tls ? &server_cert() : nullptr);
    connect(a, e, port);
    ASSERT_TRUE(pump_until(loop, [&] { return a.connected == 1 && server.opened.size() == 1; }));
    a.layer.close();
    ASSERT_TRUE(pump_until(loop, [&] { return server.closed.size() == 1; }));
    EXPECT_EQ(a.lost + a.failed, 0);
}

TEST_P(WsTransportTest, RefusedConnectionFails) {
    const Endpoint e = GetParam();
    End server(loop, true), a(loop, false);
    const int port = listen(server, e, e.tls ? &server_cert() : nullptr);
    // Listening first and closing again yields a port number that was valid a moment ago and now
    // has no listener.
    server.layer.close();
    connect(a, e, port);
    ASSERT_TRUE(pump_until(loop, [&] { return a.failed == 1; }));
    EXPECT_EQ(a.connected, 0);
}

TEST_P(WsTransportTest, SilentServerFailsAtTheHandshakeTimeout) {
    const Endpoint e = GetParam();
    // Accepts TCP and then says nothing.
    boost::asio::ip::tcp::acceptor silent(loop.io(), {boost::asio::ip::make_address(e.bind), 0});
    End a(loop, false);
    // The system completes the TCP connection from the listen backlog even though accept() is
    // never called, so the client gets as far as its handshake and waits there. The 0.3 limit
    // falls well inside the 5.0 given to pump_until; connect's default of 30.0 would not.
    connect(a, e, silent.local_endpoint().port(), "", "talvor-sunucu", 0.3);
    ASSERT_TRUE(pump_until(loop, [&] { return a.failed == 1; }, 5.0));
    EXPECT_EQ(a.connected, 0);
}

// Silent TCP connections past the per-address bound end the oldest of them; a real client
// still gets through, and the server knows its address.
TEST_P(WsTransportTest, SilentConnectionsCannotCrowdOutAClient) {
    const Endpoint e = GetParam();
    End server(loop, true), a(loop, false);
    const int port = listen(server, e, e.tls ? &server_cert() : nullptr);
    ASSERT_GT(port, 0);
    const auto target = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(e.bind), static_cast<uint16_t>(port));
    // Holds the sockets open until the test ends. With threads 0 or 1 the loop makes 64 * 1 + 16 =
    // 80 of them, with 3 it makes 208; std::max keeps threads 0 from giving just 16.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> silent;
    // Past 64 handshakes from one address in each core that takes links.
    for (int i = 0; i < 64 * std::max(1, e.threads) + 16; ++i) {
        silent.push_back(std::make_unique<boost::asio::ip::tcp::socket>(loop.io()));
        silent.back()->connect(target);
    }
    uint8_t byte = 0;
    bool first_closed = false;
    // A pending read is how a bare socket notices that the far side closed it: it completes with
    // an error and bool(ec) becomes true. Had a byte arrived, the flag would stay false.
    silent.front()->async_read_some(boost::asio::buffer(&byte, 1), [&](auto ec, size_t) { first_closed = bool(ec); });
    connect(a, e, port);
    ASSERT_TRUE(pump_until(loop, [&] { return a.connected == 1 && server.opened.size() == 1 && first_closed; }));
    EXPECT_EQ(server.layer.peer_address(server.opened[0]), e.bind);
}

INSTANTIATE_TEST_SUITE_P(Loopback, WsTransportTest,
                         ::testing::Values(Endpoint{"127.0.0.1", "127.0.0.1", false}, Endpoint{"::1", "[::1]", false},
                                           Endpoint{"127.0.0.1", "127.0.0.1", true}, Endpoint{"::1", "[::1]", true},
                                           Endpoint{"127.0.0.1", "127.0.0.1", false, 1},
                                           Endpoint{"127.0.0.1", "127.0.0.1", false, 3},
                                           Endpoint{"::1", "[::1]", true, 2}),
                         [](const auto& info) {
                             // Test names must be unique and hold only letters, digits and
                             // underscores, so addresses become v4 or v6. The last endpoint is
                             // named wss_v6_threads2; with threads 0 there is no suffix.
                             return std::string(info.param.tls ? "wss_" : "ws_") +
                                    (std::string(info.param.bind) == "::1" ? "v6" : "v4") +
                                    (info.param.threads ? "_threads" + std::to_string(info.param.threads) : "");
                         });

// Reuses the helpers of WsTransportTest with TEST_F, so there is no parameter: GetParam() must not
// be called and each test builds its own Endpoint.
class WssPinningTest : public WsTransportTest {};

TEST_F(WssPinningTest, PinnedClientRefusesAnotherCertificateAndAnotherName) {
    const Endpoint e{"127.0.0.1", "127.0.0.1", true};
    End server(loop, true);
    const int port = listen(server, e, &server_cert());

    // Another certificate for the same name.
    const test::TestCert other = test::make_test_cert("talvor-sunucu");
    End impostor_pin(loop, false);
    connect(impostor_pin, e, port, other.cert_pem);
    // The right certificate, but another name is expected.
    End wrong_name(loop, false);
    connect(wrong_name, e, port, "", "baska-sunucu");
    // And the right one, which works alongside.
    End good(loop, false);
    connect(good, e, port);
    ASSERT_TRUE(pump_until(loop, [&] { return impostor_pin.failed == 1 && wrong_name.failed == 1 && good.connected == 1; }));
    EXPECT_EQ(impostor_pin.connected + wrong_name.connected, 0);
    EXPECT_EQ(server.opened.size(), 1u);
}

TEST_F(WssPinningTest, ServerWithACertificateForAnotherNameIsRefused) {
    const Endpoint e{"127.0.0.1", "127.0.0.1", true};
    const test::TestCert foreign = test::make_test_cert("baska-sunucu");
    End server(loop, true), client(loop, false);
    const int port = listen(server, e, &foreign);
    // Even pinning that very certificate does not help: the name must be talvor-sunucu.
    connect(client, e, port, foreign.cert_pem);
    ASSERT_TRUE(pump_until(loop, [&] { return client.failed == 1; }));
}

TEST(WsTransport, ServerCreationErrors) {
    SystemClock clock;
    FrameLoop loop(clock);
    std::error_code ec;
    auto first = make_ws_server(loop, {0, "127.0.0.1", std::nullopt, {}}, ec);
    ASSERT_TRUE(first);
    const int port = ws_local_port(*first);
    // first is still alive and holds the port, which is what makes this bind fail.
    EXPECT_EQ(make_ws_server(loop, {port, "127.0.0.1", std::nullopt, {}}, ec), nullptr);
    EXPECT_EQ(ec, std::errc::address_in_use) << ec.message();
    EXPECT_EQ(make_ws_server(loop, {-1, "", std::nullopt, {}}, ec), nullptr);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    const test::TestCert a = test::make_test_cert("talvor-sunucu"), b = test::make_test_cert("talvor-sunucu");
    EXPECT_EQ(make_ws_server(loop, {0, "127.0.0.1", TlsServerOptions{"not a key", a.cert_pem}, {}}, ec), nullptr);
    EXPECT_TRUE(ec);
    // A key that does not belong to the certificate.
    EXPECT_EQ(make_ws_server(loop, {0, "127.0.0.1", TlsServerOptions{b.key_pem, a.cert_pem}, {}}, ec), nullptr);
    EXPECT_TRUE(ec);
}

TEST(WsTransport, UrlParsing) {
    struct Case {
        const char* text;
        bool ok;
        bool secure;
        const char* host;
        int port;
        const char* target;
    };
    // Without a port the scheme supplies it, 80 for ws and 443 for wss, and a missing path becomes
    // "/". An IPv6 host loses its brackets. Refused ports are 0 and 65536, just outside the valid
    // range, an empty one, and 8o, which ends in a letter.
    const Case cases[] = {
        {"ws://127.0.0.1:8080", true, false, "127.0.0.1", 8080, "/"},
        {"wss://127.0.0.1:8080/oyun?x=1", true, true, "127.0.0.1", 8080, "/oyun?x=1"},
        {"wss://[::1]:9000/", true, true, "::1", 9000, "/"},
        {"ws://ornek.example", true, false, "ornek.example", 80, "/"},
        {"wss://ornek.example", true, true, "ornek.example", 443, "/"},
        {"http://127.0.0.1", false, false, "", 0, ""},
        {"ws://", false, false, "", 0, ""},
        {"ws://:80", false, false, "", 0, ""},
        {"ws://h:", false, false, "", 0, ""},
        {"ws://h:0", false, false, "", 0, ""},
        {"ws://h:65536", false, false, "", 0, ""},
        {"ws://h:8o", false, false, "", 0, ""},
        {"ws://[::1", false, false, "", 0, ""},
        {"ws://user@h", false, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        auto url = parse_ws_url(c.text);
        ASSERT_EQ(url.has_value(), c.ok) << c.text;
        // Refused rows carry filler in the other columns, and url holds no value to read.
        if (!c.ok) continue;
        EXPECT_EQ(url->secure, c.secure) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->target, c.target) << c.text;
    }
}

}  // namespace
}  // namespace talvor
