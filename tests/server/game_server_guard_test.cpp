// Bounds on what connections may cost: derivations on worker threads answer exactly as inline
// ones do, failed logins are forgotten once they cannot matter, a peer that keeps sending
// garbage is closed with a line, and connections that have not logged in are capped per
// address without touching a player.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "engine/net/ws_transport.h"
#include "server/password_pool.h"
#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;
using testing::ServerHarness;

using C = GameConstants;

// What one connection hears, in order: call names and the texts that matter.
std::vector<std::string> heard(const Client& c) {
    std::vector<std::string> out;
    for (const auto& call : c.calls) {
        if (const auto* a = std::any_cast<rpc::AuthResult>(&call)) out.push_back((a->ok ? "ok " : "no ") + a->message);
        if (const auto* r = std::any_cast<rpc::LoginRejected>(&call)) out.push_back("kicked " + r->reason);
    }
    return out;
}

// The same requests, one burst on one connection, from an inline server and a threaded one.
std::vector<std::vector<std::string>> run_burst(int threads) {
    GameServer::Options options;
    options.password_threads = threads;
    ServerHarness h({}, options);
    Client& owner = h.login("ayse", "sifre123");  // registers
    auto answered = [&](const Client& c, size_t n) {
        return pump_real_time_until(h.loop, [&] { return heard(c).size() >= n; });
    };
    EXPECT_TRUE(answered(owner, 1));

    Client& guesser = h.connect();
    for (const char* pw : {"yanlis01", "yanlis02", "yanlis03", "yanlis04", "yanlis05", "sifre123"})
        h.send(guesser, rpc::RequestAuth{"ayse", pw, C::PROTOCOL_VERSION, false});
    EXPECT_TRUE(answered(guesser, 6));
    Client& late = h.connect();
    h.send(late, rpc::RequestAuth{"ayse", "sifre123", C::PROTOCOL_VERSION, false});
    EXPECT_TRUE(answered(late, 1));

    Client& other = h.connect();
    h.send(other, rpc::RequestAuth{"yeni_biri", "sifre123", C::PROTOCOL_VERSION, true});
    h.send(other, rpc::RequestAuth{"yeni_biri", "sifre123", C::PROTOCOL_VERSION, true});
    EXPECT_TRUE(answered(other, 1));
    testing::pump_real_time_for(h.loop, 0.1);
    EXPECT_EQ(h.server->derivations_in_flight(), 0u);
    return {heard(owner), heard(guesser), heard(late), heard(other)};
}

TEST(GameServerGuard, DerivationsOnWorkersGiveTheInlineAnswersInTheSameOrder) {
    const auto inline_answers = run_burst(0);
    EXPECT_EQ(inline_answers[1].front(), "no Kullanıcı adı ya da şifre hatalı.");
    EXPECT_EQ(inline_answers[1].back(), "kicked Çok fazla deneme.");
    EXPECT_EQ(inline_answers[2], std::vector<std::string>{"no Çok fazla hatalı deneme. Biraz bekleyip tekrar dene."});
    EXPECT_EQ(inline_answers[3], std::vector<std::string>{"ok "});
    EXPECT_EQ(run_burst(2), inline_answers);
}

TEST(GameServerGuard, FailedLoginsAreForgottenOnceTheyCannotMatter) {
    ServerHarness h;
    auto spray = [&](const std::string& prefix, int names) {
        for (int i = 0; i < names; i += C::MAX_FAILED_LOGINS - 1) {
            Client& c = h.connect();
            for (int k = i; k < std::min(names, i + C::MAX_FAILED_LOGINS - 1); ++k)
                h.send(c, rpc::RequestAuth{prefix + std::to_string(k), "yanlis01", C::PROTOCOL_VERSION, false});
            h.pump();
            c.layer.close();
            h.pump();
        }
    };
    // A real account, one wrong password short of the lock.
    h.login("ayse", "sifre123");
    Client& g = h.connect();
    for (int i = 0; i < C::MAX_FAILED_LOGINS - 1; ++i)
        h.send(g, rpc::RequestAuth{"ayse", "yanlis01", C::PROTOCOL_VERSION, false});
    h.pump();
    spray("a_", 1100);
    const size_t after_first = h.server->failed_logins().size();
    EXPECT_GE(after_first, 1100u);

    // Past the memory the old counts go at the next pass; fresh ones stay.
    h.advance(GameServer::FAILED_LOGIN_MEMORY_S + 1);
    spray("b_", 1100);
    EXPECT_LT(h.server->failed_logins().size(), after_first + 200);
    EXPECT_FALSE(h.server->failed_logins().count("a_5"));
    EXPECT_FALSE(h.server->failed_logins().count("ayse"));
    EXPECT_TRUE(h.server->failed_logins().count("b_1099"));
    // The forgotten count no longer brings the lock one guess closer.
    Client& again = h.connect();
    h.send(again, rpc::RequestAuth{"ayse", "yanlis01", C::PROTOCOL_VERSION, false});
    h.send(again, rpc::RequestAuth{"ayse", "sifre123", C::PROTOCOL_VERSION, false});
    h.pump();
    EXPECT_EQ(heard(again), (std::vector<std::string>{"no Kullanıcı adı ya da şifre hatalı.", "ok "}));
}

TEST(GameServerGuard, APeerThatKeepsSendingGarbageIsClosedWithALine) {
    GameServer::Options options;
    options.bound_inbound = true;
    ServerHarness h({}, options);
    Client& player = h.enter("ayse", "Kara");
    Client& flooder = h.connect();
    const std::vector<uint8_t> tiny{0x42, 0x01};
    for (int i = 0; i < 200; ++i) flooder.layer.send(SERVER_PEER_ID, CHANNEL_RELIABLE, Delivery::reliable, tiny);
    // The player reports its state twenty times a second meanwhile.
    for (int i = 0; i < 60; ++i) {
        h.send(player, rpc::SubmitState{h.player(player).pos(), 0.0});
        h.advance(0.05);
    }
    EXPECT_TRUE(flooder.closed);
    EXPECT_FALSE(player.closed);
    EXPECT_TRUE(h.server->players().contains(player.id()));
    EXPECT_TRUE(h.logged(fmt::format("[Sunucu] Bağlantı kapatıldı ({}): çok fazla geçersiz ya da fazla ileti", flooder.id())));
}

// Over real sockets, where connections have addresses.
TEST(GameServerGuard, ConnectionsBeforeTheLoginAreCappedPerAddressButPlayersStay) {
    SystemClock clock;
    FrameLoop loop(clock);
    MultiplayerLayer layer(loop);
    WsServerOptions o;
    o.port = 0;
    o.network_threads = 2;
    o.bind_address = "127.0.0.1";
    std::error_code error;
    layer.install(make_ws_server(loop, o, error));
    ASSERT_FALSE(error);
    const int port = ws_local_port(layer.transport());
    GameServer::Options options;
    options.data_dir = test::make_temp_dir("guard").string();
    std::vector<std::string> info;
    options.log_info = [&](const std::string& l) { info.push_back(l); };
    options.log_error = [](const std::string&) {};
    GameServer server(loop, layer, options);
    rpc::route_to_server(layer, server);

    auto connect = [&] {
        auto c = std::make_unique<Client>(loop);
        WsClientOptions co;
        co.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
        c->layer.install(make_ws_client(loop, co, error));
        testing::record_calls(*c);
        return c;
    };
    auto player = connect();
    ASSERT_TRUE(pump_real_time_until(loop, [&] { return player->layer.status() == ConnectionStatus::connected; }));
    rpc::send(player->layer, SERVER_PEER_ID, rpc::RequestAuth{"ayse", "sifre123", C::PROTOCOL_VERSION, true});
    ASSERT_TRUE(pump_real_time_until(loop, [&] { return server.sessions().size() == 1; }));

    std::vector<std::unique_ptr<Client>> idle;
    for (size_t i = 0; i < GameServer::MAX_PENDING_PER_ADDRESS + 4; ++i) idle.push_back(connect());
    ASSERT_TRUE(pump_real_time_until(loop, [&] {
        size_t settled = 0;
        for (auto& c : idle) settled += c->layer.status() == ConnectionStatus::disconnected || c->closed;
        return server.pending().size() == GameServer::MAX_PENDING_PER_ADDRESS && settled >= 4;
    }));
    EXPECT_EQ(server.sessions().size(), 1u);
    EXPECT_FALSE(player->closed);
    size_t refusals = 0;
    for (const auto& l : info) refusals += l.starts_with("[Sunucu] Giriş yapmamış bağlantı sınırı dolu");
    EXPECT_EQ(refusals, 1u);  // once a minute, not once per connection
}

}  // namespace
}  // namespace talvor
