// The server endpoint with real sockets on loopback: the start-up lines and failures, and
// client sessions logging in over ENet, ws:// and wss://.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "core/client_session.h"
#include "core/server_endpoint.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/ws_transport.h"
#include "net/test_certs.h"
#include "server/game_server.h"
#include "server/admin_server.h"
#include "support/free_port.h"
#include "support/http_get.h"
#include "support/logged_game_server.h"
#include "support/pump.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;
using test::free_port;
using test::pump_until;

void write(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // server opens the file. Binary mode keeps the PEM bytes unchanged.
    std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own clock, loop, server layer, directory and certificate pair. Log lines
// from every endpoint built through settings() land in the same vectors, so tests that start
// several endpoints clear them in between.
class ServerEndpointTest : public ::testing::Test {
protected:
    // The loop needs the clock and the layer needs the loop, so the members must stay declared in
    // that order. The key and certificate are written here, before any test can start a server on
    // them.
    ServerEndpointTest() : loop(clock), server_layer(loop) {
        cert = test::make_test_cert("talvor-sunucu");
        write(dir / "server.key", cert.key_pem);
        write(dir / "server.crt", cert.cert_pem);
    }
    // Its server saves into dir, which goes with the members.
    ~ServerEndpointTest() override { endpoint.reset(); }

    // The log callbacks capture the fixture, so an endpoint made from these settings must not
    // outlive it. The certificate path is filled in even when the key is empty.
    ServerEndpoint::Settings settings(int port, bool ws, const std::string& key) {
        ServerEndpoint::Settings s;
        s.port = port;
        s.use_websocket = ws;
        s.tls_key_path = key;
        s.cert_path = (dir / "server.crt").string();
        s.log.info = [this](const std::string& l) { info.push_back(l); };
        s.log.error = [this](const std::string& l) { errors.push_back(l); };
        s.make_game_server = test::logged_game_server((dir / "server_data").string(), server_lines);
        return s;
    }
    // As with start_server(), a false error_code means success, which is why the tests assert
    // false on it.
    std::error_code start(int port, bool ws, const std::string& key = "") {
        endpoint = std::make_unique<ServerEndpoint>(loop, server_layer, settings(port, ws, key));
        return endpoint->start_server();
    }
    // Lines of ours, without the LAN hints (which depend on the machine).
    std::vector<std::string> own_info() const {
        std::vector<std::string> out;
        for (const auto& l : info)
            if (l.find("Yerel ağdan") == std::string::npos) out.push_back(l);
        return out;
    }

    SystemClock clock;
    FrameLoop loop;
    MultiplayerLayer server_layer;
    // Members are destroyed in reverse order, so the directory and the line vectors below would go
    // before the endpoint that uses them. The destructor resets it first for that reason.
    std::unique_ptr<ServerEndpoint> endpoint;
    test::TempDir dir{"net_server"};
    test::TestCert cert;
    std::vector<std::string> info, errors, server_lines;
};

TEST_F(ServerEndpointTest, StartLinesPerTransport) {
    struct Case {
        bool ws;
        bool key;
        const char* label;
    };
    const Case cases[] = {
        {false, false, "ENet/UDP"},
        {false, true, "ENet/UDP"},  // a key without --ws is never read (the path does not exist)
        {true, false, "WebSocket (ws, şifresiz)"},
        {true, true, "WebSocket + TLS (wss)"},
    };
    for (const Case& c : cases) {
        MultiplayerLayer layer(loop);
        info.clear();
        errors.clear();
        // The argument is true for ENet, which runs on UDP; a port free for TCP may be taken for
        // UDP.
        const int port = free_port(!c.ws);
        const std::string key = c.key ? (c.ws ? (dir / "server.key").string() : "/yok/anahtar.pem") : "";
        ServerEndpoint net(loop, layer, settings(port, c.ws, key));
        ASSERT_FALSE(net.start_server()) << c.label;
        EXPECT_TRUE(errors.empty()) << c.label;
        ASSERT_NE(net.server(), nullptr);
        EXPECT_TRUE(layer.is_server());
        // Compares the whole list, so a second line of our own would fail as well as a changed
        // one.
        EXPECT_EQ(own_info(), std::vector<std::string>{"[Sunucu] " + std::to_string(port) + " portunda dinleniyor (" +
                                                        c.label + ", protokol v4)"});
        // What remains are the LAN hints. A machine without such an address has none, and the loop
        // then checks nothing more.
        for (const auto& l : info) {
            if (l == own_info()[0]) continue;
            // Hints name 192.168. and 10. addresses only, in the transport's own form.
            const std::string prefix = "[Sunucu] Yerel ağdan bağlanmak için adres: ";
            ASSERT_TRUE(l.starts_with(prefix)) << l;
            const std::string where = l.substr(prefix.size());
            // The ENet form has no scheme, so the empty string makes the checks below work for all
            // transports.
            const std::string scheme = c.ws ? (c.key ? "wss://" : "ws://") : "";
            EXPECT_TRUE(where.starts_with(scheme)) << l;
            const std::string a = where.substr(scheme.size());
            EXPECT_TRUE(a.starts_with("192.168.") || a.starts_with("10.")) << l;
            EXPECT_NE(a.find(":" + std::to_string(port)), std::string::npos) << l;
        }
    }
}

// TLV_NET_THREADS: a usable count serves the sockets on that many threads (0: on the game
// thread); anything else keeps the default with one line. Either way a client gets through.
TEST_F(ServerEndpointTest, NetworkThreadsFromTheEnvironment) {
    // Asked of the endpoint instead of written as a number, so the expected message follows
    // whatever default it picks.
    const int fallback = ServerEndpoint::default_network_threads();
    const std::string bad = "[Sunucu] TLV_NET_THREADS geçersiz (\"{}\"); " + std::to_string(fallback) +
                            " ağ iş parçacığı kullanılıyor";
    struct Case {
        const char* value;
        bool refused;
    };
    // The accepted range is 0 to 64, with 65 and -1 just outside it. The text must be a number to
    // its end: "2x" is refused, not read as 2.
    for (const Case& c : {Case{"0", false}, Case{"3", false}, Case{"64", false}, Case{"65", true}, Case{"-1", true},
                          Case{"iki", true}, Case{"2x", true}}) {
        SCOPED_TRACE(c.value);
        MultiplayerLayer layer(loop);
        errors.clear();
        const int port = free_port(false);
        ServerEndpoint::Settings s = settings(port, true, "");
        // Hides the machine's own variables from the endpoint. Capturing c by reference works
        // because the endpoint ends with this pass of the loop, before c does.
        s.env = [&c](const std::string& name) -> std::optional<std::string> {
            if (name == "TLV_NET_THREADS") return std::string(c.value);
            return std::nullopt;
        };
        ServerEndpoint net(loop, layer, s);
        ASSERT_FALSE(net.start_server());
        if (c.refused) {
            std::string line = bad;
            line.replace(line.find("{}"), 2, c.value);
            EXPECT_EQ(errors, std::vector<std::string>{line});
        } else {
            EXPECT_TRUE(errors.empty());
        }
        MultiplayerLayer client(loop);
        WsClientOptions o;
        o.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
        std::error_code ec;
        client.install(make_ws_client(loop, o, ec));
        // One loop drives both ends, so pumping it moves the server along with the client. This
        // runs for refused values too, proving that the fallback count really serves.
        EXPECT_TRUE(pump_until(loop, [&] { return client.status() == ConnectionStatus::connected; }));
    }
}

TEST_F(ServerEndpointTest, TakenPortFailsWithOneLine) {
    for (bool ws : {false, true}) {
        const int port = free_port(!ws);
        MultiplayerLayer first_layer(loop);
        // Stays in scope until the end of the pass, which keeps the port occupied while the second
        // endpoint tries it.
        ServerEndpoint first(loop, first_layer, settings(port, ws, ""));
        ASSERT_FALSE(first.start_server());
        // Drops the first server's start lines, so that the checks below see only what the second
        // one logs.
        info.clear();
        errors.clear();
        MultiplayerLayer layer(loop);
        ServerEndpoint second(loop, layer, settings(port, ws, ""));
        const std::error_code ec = second.start_server();
        EXPECT_EQ(ec, std::errc::address_in_use);
        EXPECT_EQ(errors, std::vector<std::string>{"Sunucu başlatılamadı (port " + std::to_string(port) +
                                                    "): Address already in use"});
        EXPECT_TRUE(info.empty());
        EXPECT_EQ(second.server(), nullptr);
        // A failed start leaves nothing behind: no game server object, and a layer that is still
        // offline.
        EXPECT_TRUE(layer.is_offline());
    }
}

TEST_F(ServerEndpointTest, AdminPortOpensBesideTheServerOrFailsTheStart) {
    const int admin_port = free_port(false);
    ServerEndpoint::Settings s = settings(free_port(false), true, "");
    s.admin_port = admin_port;
    // Kept in the fixture and not in a local, because it has to hold admin_port through the
    // failure table below.
    endpoint = std::make_unique<ServerEndpoint>(loop, server_layer, s);
    ASSERT_FALSE(endpoint->start_server());
    ASSERT_NE(endpoint->admin(), nullptr);
    EXPECT_NE(std::find(info.begin(), info.end(),
                        fmt::format("[Sunucu] Yönetim: http://127.0.0.1:{}/ (metrics, healthz, readyz)", admin_port)),
              info.end());
    // The loop takes one step before the request. Nothing pumps it while http_get waits, so the
    // answer must not depend on a later step.
    loop.step(0.01);
    EXPECT_EQ(test::http_get(admin_port, "/healthz").status, 200);

    struct Case {
        const char* why;
        int port;
        const char* address;
        const char* line;
    };
    // In the first row the port is held by the endpoint started above. The other two use free
    // ports, so only the address can be the cause. Each expected line is just a fragment; the
    // first stops at the colon because the port number changes from run to run.
    const Case cases[] = {
        {"the port is taken", admin_port, "127.0.0.1", "[Sunucu] Yönetim portu açılamadı (127.0.0.1:"},
        {"no token for an outside address", free_port(false), "0.0.0.0", "TLV_ADMIN_TOKEN gerekli"},
        {"no address at all", free_port(false), "yonetim.example", "[Sunucu] Yönetim adresi geçersiz: yonetim.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        errors.clear();
        MultiplayerLayer layer(loop);
        ServerEndpoint::Settings t = settings(free_port(false), true, "");
        t.admin_port = c.port;
        t.admin_address = c.address;
        // A TLV_ADMIN_TOKEN set on the machine would otherwise let the outside address row start.
        t.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        ServerEndpoint other(loop, layer, t);
        // A failing admin port fails the whole start, even though the game port itself is free.
        EXPECT_TRUE(other.start_server());
        EXPECT_EQ(other.admin(), nullptr);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
    }
}

TEST_F(ServerEndpointTest, TlsFilesThatDoNotLoad) {
    // This file exists but holds no key, which separates the "Invalid argument" case from the
    // missing file.
    write(dir / "bozuk.key", "bu bir anahtar değil");
    struct Case {
        std::string key;
        std::string cert;
        std::string line;
    };
    const std::string missing_key = (dir / "yok.key").string();
    const std::string missing_cert = (dir / "yok.crt").string();
    const std::string bad_key = (dir / "bozuk.key").string();
    // The key rows keep the fixture's good certificate and the last row uses the good key, so each
    // row has a single cause.
    const Case cases[] = {
        {missing_key, "", "TLS anahtarı okunamadı (" + missing_key + "): No such file or directory"},
        {bad_key, "", "TLS anahtarı okunamadı (" + bad_key + "): Invalid argument"},
        {(dir / "server.key").string(), missing_cert, "Sertifika bulunamadı: " + missing_cert},
    };
    for (const Case& c : cases) {
        errors.clear();
        info.clear();
        MultiplayerLayer layer(loop);
        ServerEndpoint::Settings s = settings(free_port(false), true, c.key);
        if (!c.cert.empty()) s.cert_path = c.cert;
        ServerEndpoint net(loop, layer, s);
        EXPECT_TRUE(net.start_server());
        // One line per failure, and the transport's start line must not appear.
        EXPECT_EQ(errors, std::vector<std::string>{c.line});
        EXPECT_TRUE(info.empty());
        EXPECT_EQ(net.server(), nullptr);
    }
}

// The name becomes part of the generated test names, so it has to be unique and made of characters
// GoogleTest accepts there.
struct Transport3 {
    const char* name;
    bool ws;
    bool tls;
};

class EndpointLoginTest : public ServerEndpointTest, public ::testing::WithParamInterface<Transport3> {};

// Follows one client through registering, losing the server and trying again, in that order, over
// each transport. The later steps need the earlier ones: the account and the port are reused for
// the second attempt.
TEST_P(EndpointLoginTest, ClientRegistersLosesTheServerAndCannotReconnect) {
    const Transport3 t = GetParam();
    const int port = free_port(!t.ws);
    ASSERT_FALSE(start(port, t.ws, t.tls ? (dir / "server.key").string() : ""));
    // Not to be used after endpoint.reset() below.
    GameServer& gs = *endpoint->server();
    // The database becomes ready while the loop runs, so the login waits for it.
    ASSERT_TRUE(pump_until(loop, [&] { return gs.db_ready(); }));

    MultiplayerLayer client_layer(loop);
    ClientSession::Settings cs;
    cs.cert_path = (dir / "server.crt").string();
    ClientSession client(loop, client_layer, cs);
    std::vector<std::string> failed, lost;
    std::string account;
    // Declared after the variables that the handlers capture by reference, so it is destroyed
    // before them.
    ConnectionSet ev;
    ev += client.login_failed.connect([&](const std::string& r) { failed.push_back(r); });
    ev += client.disconnected.connect([&](const std::string& r) { lost.push_back(r); });
    ev += client.auth_succeeded.connect([&](const std::string& a, const std::vector<CharacterSummary>&) { account = a; });
    // For WebSocket the address is a full URL with its port inside; for ENet it is the bare host,
    // and the port argument supplies the rest.
    const std::string address =
        t.ws ? std::string(t.tls ? "wss://" : "ws://") + "127.0.0.1:" + std::to_string(port) : "127.0.0.1";
    // The return value only covers starting the attempt; the outcome arrives later through the
    // signals.
    ASSERT_FALSE(client.connect_and_auth(address, port, "Deneme_1", "gizli-sifre-1", true));
    // Waits for either outcome, so a refused login shows its reason at once instead of running
    // into the time limit.
    ASSERT_TRUE(pump_until(loop, [&] { return !account.empty() || !failed.empty(); }, 20.0));
    EXPECT_EQ(account, "Deneme_1");
    // failed[0] is evaluated only when the check fails, and then the vector has an element.
    EXPECT_TRUE(failed.empty()) << failed[0];
    // The login arrived under the id that the client was given.
    EXPECT_TRUE(gs.sessions().contains(client_layer.unique_id()));

    // The server goes away: a lost connection.
    endpoint.reset();
    // The layer belongs to the fixture and outlives the endpoint, so it is closed as a step of its
    // own.
    server_layer.close();
    ASSERT_TRUE(pump_until(loop, [&] { return !lost.empty(); }, 20.0));
    EXPECT_EQ(lost, std::vector<std::string>{"Sunucu bağlantısı koptu."});
    // The signal can arrive before the layer has gone offline, hence a second, shorter wait. Its
    // result is left to the next line.
    pump_until(loop, [&] { return client_layer.is_offline(); }, 1.0);
    EXPECT_TRUE(client_layer.is_offline());

    if (!t.ws) return;  // a silent UDP port takes ENet's whole time-out; the transport tests cover it
    // Nothing listens on the port any more, yet the call still starts without error and the
    // failure comes through login_failed.
    ASSERT_FALSE(client.connect_and_auth(address, port, "Deneme_1", "gizli-sifre-1", false));
    ASSERT_TRUE(pump_until(loop, [&] { return !failed.empty(); }));
    EXPECT_EQ(failed, std::vector<std::string>{"Sunucuya bağlanılamadı."});
}

INSTANTIATE_TEST_SUITE_P(Loopback, EndpointLoginTest,
                         ::testing::Values(Transport3{"enet", false, false}, Transport3{"ws", true, false},
                                           Transport3{"wss", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerEndpointTest, PinnedClientRefusesAServerWithAnotherCertificate) {
    const int port = free_port(false);
    ASSERT_FALSE(start(port, true, (dir / "server.key").string()));
    // Same name as the server's certificate but made separately, so the refusal cannot come from a
    // differing name.
    const test::TestCert other = test::make_test_cert("talvor-sunucu");
    write(dir / "other.crt", other.cert_pem);

    // Each client has a layer of its own, so one being refused does not affect the others on the
    // shared loop.
    MultiplayerLayer good_layer(loop), bad_layer(loop), missing_layer(loop);
    ClientSession::Settings good_settings, bad_settings, missing_settings;
    good_settings.cert_path = (dir / "server.crt").string();
    bad_settings.cert_path = (dir / "other.crt").string();
    // The file does not exist. The connection must then fail, not go on without a pinned
    // certificate.
    missing_settings.cert_path = (dir / "yok.crt").string();
    ClientSession good(loop, good_layer, good_settings), bad(loop, bad_layer, bad_settings),
        missing(loop, missing_layer, missing_settings);
    int bad_failed = 0, missing_failed = 0;
    ConnectionSet ev;
    ev += bad.login_failed.connect([&](const std::string&) { ++bad_failed; });
    ev += missing.login_failed.connect([&](const std::string&) { ++missing_failed; });
    const std::string url = "wss://127.0.0.1:" + std::to_string(port);
    // The port argument is 0 because the URL already carries the port.
    ASSERT_FALSE(good.connect_and_auth(url, 0, "Deneme_2", "gizli-sifre-2", true));
    ASSERT_FALSE(bad.connect_and_auth(url, 0, "Deneme_3", "gizli-sifre-3", true));
    ASSERT_FALSE(missing.connect_and_auth(url, 0, "Deneme_4", "gizli-sifre-4", true));
    // Waiting for all three together shows that the same server accepts the right client while the
    // other two each fail exactly once.
    ASSERT_TRUE(pump_until(loop, [&] { return good.is_online() && bad_failed == 1 && missing_failed == 1; }));
    EXPECT_FALSE(bad.is_online());
    EXPECT_FALSE(missing.is_online());
}

}  // namespace
}  // namespace talvor
