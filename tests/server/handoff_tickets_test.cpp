// The one-time tickets of a party's handoff on their own, and the ticket entry of a server
// that hands none out (a realm of one).
#include <gtest/gtest.h>

#include <set>

#include "server/handoff_tickets.h"
#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;
using C = GameConstants;

HandoffTickets::Ticket ticket_for(const std::string& account, int32_t leader = 7, int layer = 101) {
    return {account, 12, "Uye", 0, leader, "Lider", layer};
}

TEST(HandoffTickets, ATicketIsGoodOnceWithinItsTime) {
    HandoffTickets t;
    const auto a = t.issue(ticket_for("uye"), 1000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), HandoffTickets::TEXT_BYTES);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto used = t.redeem(*a, 1000 + HandoffTickets::VALID_MS);  // up to and including the moment
    ASSERT_TRUE(used);
    EXPECT_EQ(used->ticket.account, "uye");
    EXPECT_EQ(used->ticket.leader, 7);
    EXPECT_FALSE(t.redeem(*a, 1001));  // once only

    const auto late = t.issue(ticket_for("gec"), 1000);
    ASSERT_TRUE(late);
    EXPECT_FALSE(t.redeem(*late, 1001 + HandoffTickets::VALID_MS));
    EXPECT_FALSE(t.redeem(*late, 1002));  // a late showing uses it up too

    const auto kept = t.issue(ticket_for("sahte"), 1000);
    ASSERT_TRUE(kept);
    std::string forged = *kept;
    forged.back() = forged.back() == '0' ? '1' : '0';
    for (const std::string& bad : {forged, kept->substr(1), *kept + "0", std::string(), std::string(64, 'z')})
        EXPECT_FALSE(t.redeem(bad, 1000)) << bad;
    EXPECT_TRUE(t.redeem(*kept, 1000));  // the guesses cost the real one nothing

    // Tickets differ from each other (256 random bits each).
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) seen.insert(t.issue(ticket_for("cok"), 2000).value_or(""));
    EXPECT_EQ(seen.size(), 100u);
}

TEST(HandoffTickets, PlacesAreHeldUntilTheMemberEntersOrTheTimeIsOver) {
    HandoffTickets t;
    const auto a = t.issue(ticket_for("bir", 7, 101), 0);
    const auto b = t.issue(ticket_for("iki", 7, 101), 0);
    t.issue(ticket_for("uc", 8, 102), 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(t.reserved_for_leader(7, 0), 2);
    EXPECT_EQ(t.reserved_in_layer(101, 0), 2);
    EXPECT_EQ(t.reserved_in_layer(102, 0), 1);

    // Shown: still held while its account is read, then freed by its entry.
    const auto used = t.redeem(*a, 10000);
    ASSERT_TRUE(used);
    EXPECT_EQ(t.reserved_for_leader(7, 10000), 2);
    EXPECT_EQ(t.reserved_for_leader(7, HandoffTickets::VALID_MS + 1), 1);  // b lapsed, a still read
    t.finish(used->key);
    EXPECT_EQ(t.reserved_for_leader(7, 10000), 1);

    t.expire(HandoffTickets::VALID_MS + 1);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.reserved_for_leader(7, 0), 0);
}

TEST(HandoffTickets, OutstandingTicketsAreBounded) {
    HandoffTickets t;
    for (size_t i = 0; i < HandoffTickets::MAX_OUTSTANDING; ++i) ASSERT_TRUE(t.issue(ticket_for("x"), 0));
    EXPECT_FALSE(t.issue(ticket_for("x"), 0));
    EXPECT_TRUE(t.issue(ticket_for("x"), HandoffTickets::VALID_MS + 1));  // the lapsed ones went
}

TEST(TicketEntry, AServerWithoutTicketsRefusesEveryOneAndCountsThemAsLogins) {
    ServerHarness h;
    Client& c = h.connect();
    for (int i = 0; i < GameServer::MAX_AUTH_ATTEMPTS_PER_PEER; ++i) {
        h.send(c, rpc::RequestTicketEntry{std::string(HandoffTickets::TEXT_BYTES, 'a'), C::PROTOCOL_VERSION});
        h.pump();
        ASSERT_EQ(c.count<rpc::AuthResult>(), static_cast<size_t>(i + 1));
        const rpc::AuthResult r = c.last<rpc::AuthResult>();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, GameServer::TICKET_REFUSED_MESSAGE);
        EXPECT_TRUE(r.account.empty() && r.character_list.empty());
    }
    // The sixth attempt on one connection, as with passwords.
    h.send(c, rpc::RequestTicketEntry{"", 3});
    h.pump();
    EXPECT_EQ(c.last<rpc::LoginRejected>().reason, "Çok fazla deneme.");
    EXPECT_TRUE(h.server->sessions().empty());

    // A connection that logged in already has nothing to show a ticket for.
    Client& in = h.login("ayse");
    ASSERT_TRUE(in.last<rpc::AuthResult>().ok);
    in.clear();
    h.send(in, rpc::RequestTicketEntry{"x", C::PROTOCOL_VERSION});
    h.pump();
    EXPECT_TRUE(in.calls.empty());
}

}  // namespace
}  // namespace talvor
