// One live session per account across the realm's processes: leases in a real PostgreSQL,
// the kick over a real nats-server, two GameServers on in-memory networks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "postgres/pg_fixture.h"
#include "server/pg_connection.h"
#include "server/pg_schema.h"
#include "server/realm_bus.h"
#include "support/nats_server_process.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;
using C = GameConstants;

constexpr const char* KICK_TEXT = "Hesabına başka bir cihazdan giriş yapıldı.";

class PgLease : public testing::RealmOnDatabase {
protected:
    std::unique_ptr<ServerHarness> process(double lease_seconds = 9.0) {
        GameServer::Options o;
        o.lease_seconds = lease_seconds;
        return realm_process(std::move(o));
    }

    // Both loops on real time until pred() holds.
    static bool until(ServerHarness& a, ServerHarness& b, const std::function<bool()>& pred, double seconds = 10.0) {
        return test::pump_until(a.loop, [&] {
            b.pump(1);
            return pred();
        }, seconds);
    }

    static size_t sessions_of(const ServerHarness& h, const std::string& account) {
        size_t n = 0;
        for (PeerId id : h.server->sessions().keys())
            if (h.server->sessions().find(id)->account == account) ++n;
        return n;
    }

    static void login(ServerHarness& h, Client& c, const std::string& user, bool register_ = false) {
        h.send(c, rpc::RequestAuth{user, "sifre123", C::PROTOCOL_VERSION, register_});
    }

    // The lease row of `account`: its holder, or 0 when there is none.
    int64_t holder(const std::string& account) {
        PgConnection c;
        EXPECT_TRUE(c.open(url));
        PgResult r = c.exec("SELECT process FROM account_leases WHERE account = $1", {account});
        return r.ok() && r.rows() == 1 ? r.int64(0, 0) : 0;
    }

};

TEST_F(PgLease, TheSameAccountLoggingInOnTwoProcessesAtOnceKeepsExactlyOneSession) {
    auto a = process();
    auto b = process();
    {
        Client& c = a->connect();
        login(*a, c, "yarisci", true);
        ASSERT_TRUE(until(*a, *b, [&] { return c.count<rpc::AuthResult>() == 1; }));
        ASSERT_TRUE(c.last<rpc::AuthResult>().ok);
        c.layer.close();
        ASSERT_TRUE(until(*a, *b, [&] { return a->server->sessions().empty(); }));
    }
    int won_a = 0, won_b = 0;
    for (int round = 0; round < 100; ++round) {
        Client& ca = a->connect();
        Client& cb = b->connect();
        // Both requests reach their servers in the same frames.
        login(*a, ca, "yarisci");
        login(*b, cb, "YARISCI");
        ASSERT_TRUE(until(*a, *b, [&] {
            const bool answered = ca.count<rpc::AuthResult>() == 1 && cb.count<rpc::AuthResult>() == 1;
            const bool one_left = sessions_of(*a, "yarisci") + sessions_of(*b, "yarisci") == 1;
            return answered && one_left && ca.count<rpc::LoginRejected>() + cb.count<rpc::LoginRejected>() == 1;
        })) << "round " << round << ": " << sessions_of(*a, "yarisci") << " + " << sessions_of(*b, "yarisci");
        ASSERT_TRUE(ca.last<rpc::AuthResult>().ok && cb.last<rpc::AuthResult>().ok) << round;
        Client& kicked = ca.count<rpc::LoginRejected>() == 1 ? ca : cb;
        EXPECT_EQ(kicked.last<rpc::LoginRejected>().reason, KICK_TEXT) << round;
        (&kicked == &ca ? won_b : won_a) += 1;
        // Nothing more follows: the session that remains is not kicked in turn.
        until(*a, *b, [] { return false; }, 0.02);
        ASSERT_EQ(sessions_of(*a, "yarisci") + sessions_of(*b, "yarisci"), 1u) << round;
        ASSERT_EQ(ca.count<rpc::LoginRejected>() + cb.count<rpc::LoginRejected>(), 1u) << round;
        ca.layer.close();
        cb.layer.close();
        ASSERT_TRUE(until(*a, *b, [&] { return a->server->sessions().empty() && b->server->sessions().empty(); }));
    }
    RecordProperty("won_on_a", won_a);
    RecordProperty("won_on_b", won_b);
}

TEST_F(PgLease, APlayerKickedFromAnotherProcessLeavesTheWorldWithItsSave) {
    auto a = process();
    auto b = process();
    Client& first = a->connect();
    login(*a, first, "gezgin", true);
    ASSERT_TRUE(until(*a, *b, [&] { return first.count<rpc::AuthResult>() == 1; }));
    a->advance(0.5);
    a->send(first, rpc::RequestCreateCharacter{"Gezgin", 0, 0, 0});
    ASSERT_TRUE(until(*a, *b, [&] { return first.count<rpc::CharactersUpdated>() == 1; }));
    const int64_t char_id = first.last<rpc::CharactersUpdated>().character_list.at(0).id;
    a->send(first, rpc::RequestEnterWorld{char_id});
    ASSERT_TRUE(until(*a, *b, [&] { return first.count<rpc::LoginAccepted>() == 1; }));
    const Vec3f placed = a->player(first).pos() + Vec3f{4.0f, 0.0f, -3.0f};
    a->server->place_for_test(first.id(), placed, 0.75);

    Client& second = b->connect();
    login(*b, second, "gezgin");
    ASSERT_TRUE(until(*a, *b, [&] { return first.count<rpc::LoginRejected>() == 1; }));
    EXPECT_EQ(first.last<rpc::LoginRejected>().reason, KICK_TEXT);
    EXPECT_TRUE(a->server->players().empty());
    EXPECT_TRUE(second.last<rpc::AuthResult>().ok);
    EXPECT_EQ(holder("gezgin"), static_cast<int64_t>(b->server->realm_bus()->process_id()));
    // The position at the kick is stored, as at any leaving.
    ASSERT_TRUE(until(*a, *b, [&] { return a->server->pg->all_written(); }));
    PgConnection c;
    ASSERT_TRUE(c.open(url));
    PgResult r = c.exec("SELECT record FROM characters WHERE id = $1", {std::to_string(char_id)});
    ASSERT_EQ(r.rows(), 1);
    const auto stored = nlohmann::json::parse(r.text(0, 0));
    EXPECT_FLOAT_EQ(stored.value("x", 0.0f), placed.x);
    EXPECT_FLOAT_EQ(stored.value("z", 0.0f), placed.z);
    // And the newer session enters there: its process read the account again after the older
    // one had stored it, not only at the login, before the kick.
    b->send(second, rpc::RequestEnterWorld{char_id});
    ASSERT_TRUE(until(*a, *b, [&] { return second.count<rpc::LoginAccepted>() == 1; }));
    EXPECT_FLOAT_EQ(second.last<rpc::LoginAccepted>().pos.x, placed.x);
    EXPECT_FLOAT_EQ(second.last<rpc::LoginAccepted>().pos.z, placed.z);
    EXPECT_DOUBLE_EQ(second.last<rpc::LoginAccepted>().rot_y, 0.75);

    // The session that remains releases its lease when it ends.
    second.layer.close();
    ASSERT_TRUE(until(*a, *b, [&] { return holder("gezgin") == 0; }));
}

TEST_F(PgLease, AnEntryWaitsForADeadHoldersReleaseOnlyUntilTheWaitIsOver) {
    auto b = process();
    {
        Client& c = b->connect();
        login(*b, c, "yalniz", true);
        ASSERT_TRUE(until(*b, *b, [&] { return c.count<rpc::AuthResult>() == 1; }));
        b->advance(0.5);
        b->send(c, rpc::RequestCreateCharacter{"Yalniz", 0, 0, 0});
        ASSERT_TRUE(until(*b, *b, [&] { return c.count<rpc::CharactersUpdated>() == 1; }));
        c.layer.close();
        ASSERT_TRUE(until(*b, *b, [&] { return b->server->sessions().empty() && holder("yalniz") == 0; }));
    }
    // A live lease of a process that has died: its release never comes.
    PgConnection db;
    ASSERT_TRUE(db.open(url));
    ASSERT_TRUE(db.exec("INSERT INTO account_leases (account, process, serial, expires) "
                        "VALUES ('yalniz', 777, 1000, clock_timestamp() + interval '1 hour') "
                        "ON CONFLICT (account) DO UPDATE SET process = 777, serial = 1000, expires = EXCLUDED.expires",
                        {})
                    .ok());
    Client& c = b->connect();
    login(*b, c, "yalniz");
    ASSERT_TRUE(until(*b, *b, [&] { return c.count<rpc::AuthResult>() == 1 && holder("yalniz") != 777; }));
    ASSERT_TRUE(c.last<rpc::AuthResult>().ok);
    b->send(c, rpc::RequestEnterWorld{c.last<rpc::AuthResult>().character_list.at(0).id});
    until(*b, *b, [] { return false; }, 0.3);
    EXPECT_EQ(c.count<rpc::LoginAccepted>(), 0u);
    b->advance(GameServer::LEASE_RELEASE_WAIT_MS / 1000.0);
    ASSERT_TRUE(until(*b, *b, [&] { return c.count<rpc::LoginAccepted>() == 1; }));
}

TEST_F(PgLease, AProcessThatRenewsKeepsItsLeaseAndOneThatStoppedLosesIt) {
    auto a = process(0.6);
    auto b = process(0.6);
    Client& first = a->connect();
    login(*a, first, "nobetci", true);
    ASSERT_TRUE(until(*a, *b, [&] { return first.count<rpc::AuthResult>() == 1 && holder("nobetci") != 0; }));
    // Alive: its clock moves and it renews every third of the lease, past the lease's own time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
    while (std::chrono::steady_clock::now() < end) {
        a->advance(0.05);
        until(*a, *b, [] { return false; }, 0.05);
    }
    Client& second = b->connect();
    login(*b, second, "nobetci");
    ASSERT_TRUE(until(*a, *b, [&] { return first.count<rpc::LoginRejected>() == 1; }));
    EXPECT_EQ(first.last<rpc::LoginRejected>().reason, KICK_TEXT);

    // B now stands still (no frames, no renewals): its lease lapses, and a login elsewhere
    // simply takes it without a word to B.
    Client& third = a->connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    login(*a, third, "nobetci");
    ASSERT_TRUE(test::pump_until(a->loop, [&] {
        return third.count<rpc::AuthResult>() == 1 &&
               holder("nobetci") == static_cast<int64_t>(a->server->realm_bus()->process_id());
    }, 10.0, 0.0));
    EXPECT_TRUE(third.last<rpc::AuthResult>().ok);
    until(*a, *b, [] { return false; }, 0.1);
    EXPECT_EQ(second.count<rpc::LoginRejected>(), 0u);
}

TEST_F(PgLease, ADeadProcessLeaseLapsesAndARenewedOneHolds) {
    // The store alone, on a loop of its own: a "process" is only an id here.
    SystemClock clock;
    FrameLoop loop(clock);
    PgStore store(loop, url, {});
    auto take = [&](const std::string& account, uint64_t process, double seconds) {
        std::optional<PgStore::LeaseTaken> got;
        store.take_lease(account, process, seconds, [&](PgStore::LeaseTaken t) { got = t; });
        EXPECT_TRUE(test::pump_until(loop, [&] { return got.has_value(); }, 10.0, 0.0));
        EXPECT_TRUE(got && got->ok);
        return got.value_or(PgStore::LeaseTaken{});
    };
    const uint64_t dead = 0xFFFF'0000'0000'0001ull;  // the top bit set: stored as a negative bigint
    const auto first = take("ali", dead, 0.4);
    EXPECT_EQ(first.previous, 0u);
    // Live: the next login hears whose it was.
    const auto second = take("ali", 2, 0.4);
    EXPECT_EQ(second.previous, dead);
    EXPECT_EQ(second.previous_serial, first.serial);
    EXPECT_GT(second.serial, first.serial);
    // Nobody renews it: after its time it is simply taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto third = take("ali", 3, 0.4);
    EXPECT_EQ(third.previous, 0u);
    // A renewal keeps it; a release with a stale serial does nothing, its own serial frees it.
    store.renew_leases(3, {"ali"}, 30.0);
    store.release_lease("ali", 3, second.serial);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto fourth = take("ali", 4, 30.0);
    EXPECT_EQ(fourth.previous, 3u);
    store.release_lease("ali", 4, fourth.serial);
    EXPECT_EQ(take("ali", 5, 30.0).previous, 0u);
}

TEST_F(PgLease, AnOlderSchemaIsMigratedForward) {
    PgConnection c;
    ASSERT_TRUE(c.open(url));
    ASSERT_TRUE(pg_schema::prepare(c).ok);
    // The layout before leases: the same tables less one, at version 1.
    ASSERT_TRUE(c.run("INSERT INTO accounts (key, record) VALUES ('eski', '{}'); DROP TABLE account_leases; "
                      "UPDATE talvor_schema SET version = 1"));
    const pg_schema::Outcome o = pg_schema::prepare(c);
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.found_version, 1);
    EXPECT_EQ(c.exec("SELECT version FROM talvor_schema").int64(0, 0), pg_schema::VERSION);
    EXPECT_TRUE(c.exec("SELECT count(*) FROM account_leases").ok());
    EXPECT_EQ(c.exec("SELECT count(*) FROM accounts").int64(0, 0), 1);
}

}  // namespace
}  // namespace talvor
