// The server on a real PostgreSQL: the lobby and the world through the store, two servers on
// one database, and the database going away in play.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "postgres/pg_fixture.h"
#include "server/pg_connection.h"

namespace talvor {
namespace {

using testing::ask;
using testing::Client;
using testing::harness_on;
using testing::ServerHarness;
using testing::wait_for;
using testing::wait_written;
using C = GameConstants;

// Runs game servers inside the test process against a private PostgreSQL and checks that accounts,
// characters and positions outlive a server, a race or an outage. SetUp gives each test a new
// database on the shared server, held in url, which the test hands to one or two harnesses.
// Requests go in through clients and answers arrive while a harness runs its loop, so the helpers
// wait for a reply count to rise. A harness's own memory could hide what the database holds, so
// the tests go on with another harness, sweep the cache or query over a separate connection. Two
// tests stop the shared server and must start it again.
class PgRecords : public ::testing::Test {
protected:
    // The skip comes before the first use of the shared server, so a machine without PostgreSQL
    // reports skipped tests, not failed ones. A failed assertion here also keeps the test body
    // from running with an empty url.
    void SetUp() override {
        if (!std::filesystem::exists(test::PgServer::BIN)) GTEST_SKIP() << "PostgreSQL is not installed";
        ASSERT_TRUE(testing::shared_pg().ok()) << "the private PostgreSQL did not start";
        url = testing::shared_pg().new_database();
        ASSERT_FALSE(url.empty());
    }

    rpc::AuthResult auth(ServerHarness& h, Client& c, const std::string& user, bool register_,
                         const std::string& password = "sifre123") {
        // The count is taken before the request is sent, so asking for one more waits for the
        // answer to this request. A client that already has two results waits for the third and
        // cannot be handed an old one.
        return ask<rpc::AuthResult>(h, c, rpc::RequestAuth{user, password, C::PROTOCOL_VERSION, register_},
                                    c.count<rpc::AuthResult>() + 1);
    }
    rpc::CharactersUpdated create(ServerHarness& h, Client& c, const std::string& name) {
        h.advance(0.5);  // clear of the lobby throttle
        return ask<rpc::CharactersUpdated>(h, c, rpc::RequestCreateCharacter{name, 0, 0, 0},
                                           c.count<rpc::CharactersUpdated>() + 1);
    }

    // Registers, creates a character and enters the world with it.
    Client& enter(ServerHarness& h, const std::string& user, const std::string& character) {
        Client& c = h.connect();
        // The checks are EXPECT because ASSERT returns without a value, which a function returning
        // a reference cannot do. Since the code runs on after a failure, the id below falls back
        // to 0 when the list is empty instead of indexing into it.
        EXPECT_TRUE(auth(h, c, user, true).ok);
        const auto list = create(h, c, character).character_list;
        EXPECT_EQ(list.size(), 1u);
        h.send(c, rpc::RequestEnterWorld{list.empty() ? 0 : list[0].id});
        EXPECT_TRUE(wait_for(h, [&] { return c.count<rpc::LoginAccepted>() == 1; }));
        return c;
    }

    std::string url;
};

TEST_F(PgRecords, LobbyAndWorldAreStoredAndReadBackByAnotherServer) {
    // Both values outlive the block below. The first server is destroyed at its end, so the second
    // can know them only from the database.
    Vec3f placed;
    int64_t kept = 0;
    {
        auto h = harness_on(url);
        Client& c = h->connect();
        const auto first = auth(*h, c, "Ayse", true);
        ASSERT_TRUE(first.ok) << first.message << " " << ::testing::PrintToString(h->errors);
        ASSERT_EQ(create(*h, c, "Ayşe").message, "Ayşe oluşturuldu.");
        const auto two = create(*h, c, "Veli");
        ASSERT_EQ(two.character_list.size(), 2u);
        kept = two.character_list[0].id;
        h->advance(0.5);
        // The two creations brought updates 1 and 2, so the deletion's answer is number 3. The
        // confirmation is typed as "veli" for the character "Veli": letter case must not matter.
        const auto one = ask<rpc::CharactersUpdated>(*h, c, rpc::RequestDeleteCharacter{two.character_list[1].id, "veli"}, 3);
        EXPECT_EQ(one.message, "Veli silindi.");
        h->send(c, rpc::RequestEnterWorld{kept});
        ASSERT_TRUE(wait_for(*h, [&] { return c.count<rpc::LoginAccepted>() == 1; }));
        // The offset makes the position differ from the one the character entered with, so a
        // server that merely placed it at its start again would fail the final checks.
        placed = h->player(c).pos() + Vec3f{3.0f, 0.0f, -2.0f};
        h->server->place_for_test(c.id(), placed, 1.25);
        h->server->save_all();  // the autosave
        // The order matters: the player must have left the world and the last writes must be done
        // before the sweep, because the check after it expects an account that nothing holds in
        // memory any more.
        c.layer.close();
        ASSERT_TRUE(wait_for(*h, [&] { return h->server->players().empty(); }));
        ASSERT_TRUE(wait_written(*h));
        // Nobody uses the account now: the sweep drops it from memory.
        h->advance(GameServer::CACHE_SWEEP_INTERVAL);
        EXPECT_EQ(h->server->db->account_count(), 0);
    }

    auto h = harness_on(url);
    Client& again = h->connect();
    // A wrong password, a registration in other letter case and the right login follow each other
    // on one client. The account was registered as "Ayse", so "AYSE" must collide with it and a
    // login as "ayse" must report the spelling first given.
    EXPECT_EQ(auth(*h, again, "ayse", false, "yanlis123").message, "Kullanıcı adı ya da şifre hatalı.");
    EXPECT_EQ(auth(*h, again, "AYSE", true).message, "Bu kullanıcı adı alınmış.");
    const auto in = auth(*h, again, "ayse", false);
    ASSERT_TRUE(in.ok);
    EXPECT_EQ(in.account, "Ayse");
    ASSERT_EQ(in.character_list.size(), 1u);
    EXPECT_EQ(in.character_list[0].name, "Ayşe");
    // A name held in the database, not in this server's memory, is still taken.
    Client& other = h->connect();
    ASSERT_TRUE(auth(*h, other, "mehmet", true).ok);
    EXPECT_EQ(create(*h, other, "AYŞE").message, "Bu karakter adı alınmış.");
    EXPECT_EQ(create(*h, other, "Veli").message, "Veli oluşturuldu.");  // the deleted name is free

    h->send(again, rpc::RequestEnterWorld{kept});
    ASSERT_TRUE(wait_for(*h, [&] { return again.count<rpc::LoginAccepted>() == 1; }));
    // The position went through the stored record, so the floats are compared with a tolerance of
    // a few units in the last place. The height is left out of the comparison.
    const auto accepted = again.last<rpc::LoginAccepted>();
    EXPECT_FLOAT_EQ(accepted.pos.x, placed.x);
    EXPECT_FLOAT_EQ(accepted.pos.z, placed.z);
    EXPECT_DOUBLE_EQ(accepted.rot_y, 1.25);
}

TEST_F(PgRecords, TwoServersCreatingOneNameAtOnceLetExactlyOneHaveIt) {
    auto a = harness_on(url);
    auto b = harness_on(url);
    Client& ca = a->connect();
    Client& cb = b->connect();
    ASSERT_TRUE(auth(*a, ca, "birinci", true).ok);
    ASSERT_TRUE(auth(*b, cb, "ikinci", true).ok);
    // Either server may win a round, and each round uses a name of its own (Ortak0, Ortak1,
    // Ortak2), so a name taken earlier cannot decide a later one.
    for (int round = 0; round < 3; ++round) {
        const std::string name = fmt::format("Ortak{}", round);
        a->advance(0.5);
        b->advance(0.5);
        // Counts from before the sending tell this round's answers from those of earlier rounds.
        const size_t na = ca.count<rpc::CharactersUpdated>(), nb = cb.count<rpc::CharactersUpdated>();
        a->send(ca, rpc::RequestCreateCharacter{name, 0, 0, 0});
        b->send(cb, rpc::RequestCreateCharacter{name, 0, 0, 0});
        // Both requests reach their stores in the same frames.
        for (int i = 0; i < 3; ++i) {
            a->pump(1);
            b->pump(1);
        }
        // Both servers run in this one thread. pump_until drives only the loop of a, so the
        // condition itself has to pump b, or its answer would never come.
        ASSERT_TRUE(test::pump_until(a->loop, [&] {
            b->pump(1);
            return ca.count<rpc::CharactersUpdated>() > na && cb.count<rpc::CharactersUpdated>() > nb;
        }));
        const std::string ma = ca.last<rpc::CharactersUpdated>().message, mb = cb.last<rpc::CharactersUpdated>().message;
        const std::string made = name + " oluşturuldu.";
        // Exactly one success and one refusal pass, whichever way round. Two successes or two
        // refusals fail.
        EXPECT_TRUE((ma == made && mb == "Bu karakter adı alınmış.") || (mb == made && ma == "Bu karakter adı alınmış."))
            << ma << " / " << mb;
    }
    // One account name registered from both at once: one of them gets it.
    Client& ra = a->connect();
    // New clients are used because ca and cb are already logged in. It also lets the wait below
    // look for a count of exactly 1.
    Client& rb = b->connect();
    a->send(ra, rpc::RequestAuth{"yarisan", "sifre123", C::PROTOCOL_VERSION, true});
    b->send(rb, rpc::RequestAuth{"yarisan", "sifre123", C::PROTOCOL_VERSION, true});
    ASSERT_TRUE(test::pump_until(a->loop, [&] {
        b->pump(1);
        return ra.count<rpc::AuthResult>() == 1 && rb.count<rpc::AuthResult>() == 1;
    }));
    // Unequal flags mean one winner and one loser. The next line then picks the loser's client to
    // check that it was refused because the name is taken.
    EXPECT_NE(ra.last<rpc::AuthResult>().ok, rb.last<rpc::AuthResult>().ok);
    EXPECT_EQ((ra.last<rpc::AuthResult>().ok ? rb : ra).last<rpc::AuthResult>().message, "Bu kullanıcı adı alınmış.");
}

TEST_F(PgRecords, DatabaseAwayInPlayDropsNobodyAndStoresEverythingOnceBack) {
    auto h = harness_on(url);
    Client& walker = enter(*h, "gezgin", "Gezgin");
    Client& leaver = enter(*h, "giden", "Giden");
    // The ids are noted while both players are in the world, since the leaver is gone from it by
    // the time the rows are read.
    const int64_t walker_char = h->player(walker).char_id;
    const int64_t leaver_char = h->player(leaver).char_id;
    const Vec3f start = h->player(walker).pos();
    // With everything written before the stop, whatever is pending afterwards comes from the
    // outage itself.
    ASSERT_TRUE(wait_written(*h));

    ASSERT_TRUE(testing::shared_pg().stop());
    const Vec3f moved = start + Vec3f{5.0f, 0.0f, 5.0f};
    h->server->place_for_test(walker.id(), moved, 0.5);
    h->advance(C::AUTOSAVE_INTERVAL);  // the autosave, with nowhere to go
    leaver.layer.close();
    ASSERT_TRUE(wait_for(*h, [&] { return h->server->players().size() == 1; }));
    // A login needs a read: a clear answer, not a wait.
    Client& late = h->connect();
    EXPECT_EQ(auth(*h, late, "yabanci", false).message, GameServer::DATABASE_AWAY_MESSAGE);
    EXPECT_EQ(auth(*h, late, "yabanci", true).message, GameServer::DATABASE_AWAY_MESSAGE);
    // The condition is never true, so this simply runs the loop for 1.5 seconds, and its result is
    // ignored on purpose.
    wait_for(*h, [] { return false; }, 1.5);  // a while away: the store retries meanwhile
    EXPECT_FALSE(h->server->pg->all_written());
    EXPECT_TRUE(h->server->players().contains(walker.id()));
    EXPECT_FALSE(walker.closed);
    EXPECT_TRUE(std::any_of(h->errors.begin(), h->errors.end(),
                            [](const std::string& l) { return l.find("veritabanını bekliyor") != std::string::npos; }));

    ASSERT_TRUE(testing::shared_pg().start());
    ASSERT_TRUE(wait_written(*h, 20.0));
    EXPECT_TRUE(wait_for(*h, [&] { return h->logged("[DB] Bekleyen kayıtların hepsi yazıldı"); }));
    EXPECT_TRUE(h->server->players().contains(walker.id()));

    // A separate connection reads the rows, so the checks see what was stored and not what the
    // server remembers.
    PgConnection c;
    ASSERT_TRUE(c.open(url));
    PgResult r = c.exec("SELECT id, record FROM characters WHERE id IN ($1, $2) ORDER BY id",
                        {std::to_string(walker_char), std::to_string(leaver_char)});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.rows(), 2);
    // The rows come ordered by id, and the two ids are not assumed to be in any order: if row 0
    // carries the walker's id the record is there, otherwise in row 1.
    const auto walker_row = nlohmann::json::parse(r.text(r.int64(0, 0) == walker_char ? 0 : 1, 1));
    const auto leaver_row = nlohmann::json::parse(r.text(r.int64(0, 0) == leaver_char ? 0 : 1, 1));
    // The defaults are chosen so that a missing member cannot pass unnoticed: an absent rotation
    // reads 0.0 where 0.5 is expected, and an absent last_seen reads as the empty text that is
    // refused.
    EXPECT_FLOAT_EQ(walker_row.value("x", 0.0f), moved.x);
    EXPECT_DOUBLE_EQ(walker_row.value("rot", 0.0), 0.5);
    EXPECT_NE(leaver_row.value("last_seen", std::string()), "");
    // And logins work again.
    Client& back = h->connect();
    EXPECT_TRUE(auth(*h, back, "giden", false).ok);
}

TEST_F(PgRecords, ALoginRightAfterADatabaseRestartIsAnsweredAsUsual) {
    // The private server trusts its socket; the password is there to be kept out of the log.
    auto h = harness_on(url + " password=gizli-parola");
    Client& first = h->connect();
    ASSERT_TRUE(auth(*h, first, "donen", true).ok);
    first.layer.close();
    // The session must end and its writes finish before the sweep, so that the account leaves
    // memory. Otherwise the later login could be answered without a read, and the broken
    // connection would go untested.
    ASSERT_TRUE(wait_for(*h, [&] { return h->server->sessions().empty(); }));
    ASSERT_TRUE(wait_written(*h));
    h->advance(GameServer::CACHE_SWEEP_INTERVAL);
    ASSERT_EQ(h->server->db->account_count(), 0);

    // The store's connection is gone but does not know it yet: the read finds out and is asked
    // again on a new connection.
    ASSERT_TRUE(testing::shared_pg().stop());
    ASSERT_TRUE(testing::shared_pg().start());
    Client& again = h->connect();
    const auto in = auth(*h, again, "donen", false);
    EXPECT_TRUE(in.ok) << in.message;
    for (const auto* lines : {&h->info, &h->errors})
        for (const std::string& l : *lines) EXPECT_EQ(l.find("gizli-parola"), std::string::npos) << l;
    // Finding the store's own line also shows that the log was captured, so the search for the
    // password above did not run over empty lists.
    EXPECT_TRUE(std::any_of(h->info.begin(), h->info.end(),
                            [](const std::string& l) { return l.starts_with("[DB] Kayıt deposu: PostgreSQL ("); }));
}

}  // namespace
}  // namespace talvor
