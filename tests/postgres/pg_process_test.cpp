// The real program on a real PostgreSQL: a kill in play loses nothing the server had
// answered for, and a server refuses to start on a database it cannot use as it stands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <regex>

#include "engine/net/enet_transport.h"
#include "postgres/pg_fixture.h"
#include "server/pg_connection.h"
#include "server/pg_schema.h"
#include "server/server_process.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;
using testing::ServerProcess;
using C = GameConstants;

// Each test starts the server program as a child process on a new database of the shared
// PostgreSQL and talks to it as a client over ENet, all in real time. The fixture gives a test its
// database address and home folder, server_port reads the listening port from the child's output,
// and a Player connects there and makes one blocking request at a time. Database and folder belong
// to the test rather than to a server, so a second server started in the same test finds what the
// first one stored.
class PgProcess : public ::testing::Test {
protected:
    void SetUp() override {
        binary = std::getenv("TALVOR_BINARY");
        // getenv gives null for an unset variable and a path cannot be built from null, so the
        // pointer is tested first.
        if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
        if (!std::filesystem::exists(test::PgServer::BIN)) GTEST_SKIP() << "PostgreSQL is not installed";
        // The first call starts the PostgreSQL server that the whole test program shares, so the
        // skips above come before it.
        ASSERT_TRUE(testing::shared_pg().ok());
        url = testing::shared_pg().new_database();
        ASSERT_FALSE(url.empty());
    }
    const char* binary = nullptr;
    std::string url;
    test::TempDir home{"pg_process"};
};

// A player's connection to a server process, with blocking request-and-answer steps.
struct Player {
    explicit Player(int port) : loop(clock), c(loop) {
        std::error_code error;
        c.layer.install(make_enet_client(loop, "127.0.0.1", port, 5.0, error));
        testing::record_calls(c);
        // After a transport error this stays false without waiting; a test checks it before its
        // first ask().
        connected = !error && pump_real_time_until(loop, [&] { return c.layer.status() == ConnectionStatus::connected; });
    }
    template <class T, class Call>
    T ask(const Call& call) {
        // Counting first keeps an older answer of the same type from passing for the new one: the
        // second CharactersUpdated is awaited as count 2.
        const size_t before = c.count<T>();
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, call));
        EXPECT_TRUE(pump_real_time_until(loop, [&] { return c.count<T>() > before; })) << Call::spec.name;
        // A timeout fails the test but does not stop it, and the caller gets a default T; hence
        // the size checks before a list is indexed.
        return c.count<T>() > before ? c.last<T>() : T{};
    }
    // The predicate never holds, so the loop keeps running frames for the full time.
    void wait(double seconds) { pump_real_time_until(loop, [] { return false; }, seconds); }

    // Declaration order matters: the loop is built on the clock and the client on the loop, and
    // they are destroyed in reverse.
    SystemClock clock;
    FrameLoop loop;
    Client c;
    bool connected = false;
};

int server_port(ServerProcess& server) {
    const std::string port = server.wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
    // stoi throws on empty text, so a missing line becomes port 0, which the tests reject.
    return port.empty() ? 0 : std::stoi(port);
}

TEST_F(PgProcess, SigkillInPlayKeepsEveryChangeTheServerAnswered) {
    Vec3f pos;
    int64_t kept = 0;
    {
        ServerProcess server;
        ASSERT_TRUE(server.start(home.path(), {{"TLV_DATABASE_URL", url}}));
        const int port = server_port(server);
        ASSERT_GT(port, 0) << server.output;
        {
            Player p(port);
            ASSERT_TRUE(p.connected);
            ASSERT_TRUE(p.ask<rpc::AuthResult>(rpc::RequestAuth{"oldurulen", "sifre123", C::PROTOCOL_VERSION, true}).ok);
            const auto first = p.ask<rpc::CharactersUpdated>(rpc::RequestCreateCharacter{"Kalan", 0, 1, 0});
            ASSERT_EQ(first.character_list.size(), 1u);
            kept = first.character_list[0].id;
            // Keeps the next request clear of the lobby throttle; the server's clock cannot be
            // advanced from here, so real time must pass.
            p.wait(0.45);
            const auto two = p.ask<rpc::CharactersUpdated>(rpc::RequestCreateCharacter{"Silinen", 0, 0, 0});
            ASSERT_EQ(two.character_list.size(), 2u);
            p.wait(0.45);
            EXPECT_EQ(p.ask<rpc::CharactersUpdated>(rpc::RequestDeleteCharacter{two.character_list[1].id, "Silinen"}).message,
                      "Silinen silindi.");
            pos = p.ask<rpc::LoginAccepted>(rpc::RequestEnterWorld{kept}).pos;
            // Five steps of 0.5 move x by 2.5 in all, and pos ends as the value expected after the
            // restart.
            for (int i = 0; i < 5; ++i) {
                pos.x += 0.5f;
                EXPECT_TRUE(rpc::send(p.c.layer, SERVER_PEER_ID, rpc::SubmitState{pos, 0.75}));
                p.wait(0.06);
            }
            p.wait(0.3);
            // A correction would mean the server holds another position than pos, and the
            // comparison at the end would be meaningless.
            ASSERT_EQ(p.c.count<rpc::CorrectPosition>(), 0u);
        }  // leaves: the position is written
        Player again(port);
        ASSERT_TRUE(again.connected);
        ASSERT_TRUE(again.ask<rpc::AuthResult>(rpc::RequestAuth{"oldurulen", "sifre123", C::PROTOCOL_VERSION, false}).ok);
        // The account's own writes go before anything asked about it: once this creation is
        // answered, the leave before it is stored too.
        const auto last = again.ask<rpc::CharactersUpdated>(rpc::RequestCreateCharacter{"Sonuncu", 1, 0, 1});
        EXPECT_EQ(last.message, "Sonuncu oluşturuldu.");
        // SIGKILL cannot be caught, so no shutdown code gets to save anything.
        kill(server.pid, SIGKILL);
        server.wait_exit();
    }

    ServerProcess server;
    ASSERT_TRUE(server.start(home.path(), {{"TLV_DATABASE_URL", url}}));
    const int port = server_port(server);
    ASSERT_GT(port, 0) << server.output;
    Player p(port);
    ASSERT_TRUE(p.connected);
    const auto in = p.ask<rpc::AuthResult>(rpc::RequestAuth{"oldurulen", "sifre123", C::PROTOCOL_VERSION, false});
    ASSERT_TRUE(in.ok);
    std::vector<std::string> names;
    for (const auto& s : in.character_list) names.push_back(s.name);
    // Silinen's absence shows that the deletion outlived the kill as well as the two creations.
    EXPECT_EQ(names, (std::vector<std::string>{"Kalan", "Sonuncu"}));
    const auto entered = p.ask<rpc::LoginAccepted>(rpc::RequestEnterWorld{kept});
    EXPECT_FLOAT_EQ(entered.pos.x, pos.x);
    EXPECT_DOUBLE_EQ(entered.rot_y, 0.75);
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(PgProcess, ServerRefusesANewerSchemaAndTwoRecordStores) {
    {
        PgConnection c;
        ASSERT_TRUE(c.open(url));
        // Creates the schema first, so that there is a version row to raise.
        ASSERT_TRUE(pg_schema::prepare(c).ok);
        ASSERT_TRUE(c.run("UPDATE talvor_schema SET version = 99"));
    }
    ServerProcess newer;
    ASSERT_TRUE(newer.start(home.path(), {{"TLV_DATABASE_URL", url}}, true));
    EXPECT_EQ(newer.wait_exit(), 1);
    EXPECT_NE(newer.output.find(fmt::format("Veritabanı şeması sürüm 99, bu sunucu en çok {} tanıyor; sunucu başlatılmadı",
                                            pg_schema::VERSION)),
              std::string::npos)
        << newer.output;

    // With a password in the text: it appears in no line.
    ServerProcess both;
    // The database is still at version 99, and exit code 1 would fit that refusal too; only the
    // message shows which one happened.
    ASSERT_TRUE(both.start(home.path(), {{"TLV_DATABASE_URL", url + " password=gizli-parola"}, {"TLV_API_URL", "http://127.0.0.1:9"}},
                           true));
    EXPECT_EQ(both.wait_exit(), 1);
    EXPECT_NE(both.output.find("TLV_DATABASE_URL ile TLV_API_URL birlikte verilmiş"), std::string::npos) << both.output;

    ServerProcess unreachable;
    // libpq takes a host that begins with a slash as a socket directory, and no PostgreSQL listens
    // in the test's home folder.
    ASSERT_TRUE(unreachable.start(
        home.path(), {{"TLV_DATABASE_URL", "postgresql://talvor:gizli-parola@/yok?host=" + home.path().string()}}, true));
    EXPECT_EQ(unreachable.wait_exit(), 1);
    EXPECT_NE(unreachable.output.find("PostgreSQL'e bağlanılamadı"), std::string::npos) << unreachable.output;
    EXPECT_EQ(unreachable.output.find("gizli-parola"), std::string::npos) << unreachable.output;
}

}  // namespace
}  // namespace talvor
