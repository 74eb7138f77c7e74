// Parties across the realm's processes: two GameServers on one real nats-server and one real
// PostgreSQL, each on its own in-memory network and manual clock. The test plays the member's
// client: when its process hands it over, it connects to the leader's and shows the ticket.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "postgres/pg_fixture.h"
#include "server/pg_connection.h"
#include "server/realm_bus.h"
#include "support/nats_server_process.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;
using C = GameConstants;

constexpr const char* LEADER_URL = "127.0.0.1:7101";

class PartiesAcrossProcesses : public testing::RealmOnDatabase {
protected:
    void SetUp() override {
        RealmOnDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lead = process(100, LEADER_URL);
        far = process(200, "127.0.0.1:7102");
    }

    std::unique_ptr<ServerHarness> process(int layer_offset, const std::string& public_url) {
        GameServer::Options o;
        o.layer_offset = layer_offset;
        o.public_url = public_url;
        return realm_process(std::move(o));
    }

    // Both loops on real time until pred() holds; the manual clocks stay where they are.
    bool until(const std::function<bool()>& pred, double seconds = 10.0) {
        return test::pump_until(lead->loop, [&] {
            far->pump(1);
            return pred();
        }, seconds);
    }
    void settle(double seconds = 0.1) { until([] { return false; }, seconds); }

    // Registers, creates one character and enters the world with it.
    Client& enter(ServerHarness& h, const std::string& user, const std::string& name, int race = 0) {
        Client& c = h.connect();
        h.send(c, rpc::RequestAuth{user, "sifre123", C::PROTOCOL_VERSION, true});
        EXPECT_TRUE(until([&] { return c.count<rpc::AuthResult>() == 1; }));
        h.advance(0.5);  // clear of the lobby throttle
        h.send(c, rpc::RequestCreateCharacter{name, race, 0, 0});
        EXPECT_TRUE(until([&] { return c.count<rpc::CharactersUpdated>() == 1; }));
        const auto list = c.last<rpc::CharactersUpdated>().character_list;
        EXPECT_EQ(list.size(), 1u) << c.last<rpc::CharactersUpdated>().message;
        h.send(c, rpc::RequestEnterWorld{list.empty() ? 0 : list[0].id});
        EXPECT_TRUE(until([&] { return c.count<rpc::LoginAccepted>() == 1; }));
        return c;
    }

    // A party request, clear of the party throttle.
    static void party(ServerHarness& h, Client& c, const std::string& action, const std::string& target = "") {
        h.advance(0.35);
        h.send(c, rpc::RequestParty{action, target});
    }

    static bool told(const Client& c, const std::string& text) {
        const auto lines = c.system_lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // Both processes know of both players (the joins went over the bus).
    void wait_realm(int64_t count) {
        ASSERT_TRUE(until([&] { return lead->server->online_count() == count && far->server->online_count() == count; }));
    }

    // Invites `member` (on the far process) and has it accept; the handoff it receives.
    rpc::ReceiveHandoff invite_and_accept(Client& leader, const std::string& member_name, Client& member) {
        party(*lead, leader, "invite", member_name);
        EXPECT_TRUE(until([&] { return member.count<rpc::ReceivePartyInvite>() == 1; }));
        EXPECT_TRUE(until([&] { return told(leader, member_name + " partiye davet edildi."); }));
        party(*far, member, "accept");
        EXPECT_TRUE(until([&] { return member.count<rpc::ReceiveHandoff>() == 1; }));
        return member.count<rpc::ReceiveHandoff>() ? member.last<rpc::ReceiveHandoff>() : rpc::ReceiveHandoff{};
    }

    // A new connection to the leader's process that shows `ticket`; its first answer.
    rpc::AuthResult show_ticket(Client& c, const std::string& ticket, int64_t protocol = C::PROTOCOL_VERSION) {
        const size_t before = c.count<rpc::AuthResult>();
        lead->send(c, rpc::RequestTicketEntry{ticket, protocol});
        EXPECT_TRUE(until([&] { return c.count<rpc::AuthResult>() > before || c.count<rpc::LoginRejected>() > 0; }));
        return c.count<rpc::AuthResult>() > before ? c.last<rpc::AuthResult>() : rpc::AuthResult{};
    }

    std::unique_ptr<ServerHarness> lead;
    std::unique_ptr<ServerHarness> far;
};

TEST_F(PartiesAcrossProcesses, AnAcceptedInvitationTakesTheMemberIntoTheLeadersLayerAndParty) {
    Client& leader = enter(*lead, "lider", "Lider");
    Client& member = enter(*far, "uye", "Üye");
    Client& neighbour = enter(*far, "komsu", "Komsu");
    wait_realm(3);
    const int leader_layer = lead->player(leader).layer;
    EXPECT_EQ(leader_layer, 101);
    const int64_t char_id = far->player(member).char_id;
    const Vec3f placed = far->player(member).pos() + Vec3f{6.5f, 0.0f, -4.25f};
    far->server->place_for_test(member.id(), placed, 1.25);

    // Invited by the name as typed, in other letter case; told with the player's own name.
    party(*lead, leader, "invite", "üYE");
    ASSERT_TRUE(until([&] { return member.count<rpc::ReceivePartyInvite>() == 1; }));
    EXPECT_EQ(member.last<rpc::ReceivePartyInvite>().from_name, "Lider");
    ASSERT_TRUE(until([&] { return told(leader, "Üye partiye davet edildi."); }));

    neighbour.clear();
    const auto accepted = std::chrono::steady_clock::now();
    party(*far, member, "accept");
    ASSERT_TRUE(until([&] { return member.count<rpc::ReceiveHandoff>() == 1; }));
    const rpc::ReceiveHandoff handoff = member.last<rpc::ReceiveHandoff>();
    EXPECT_EQ(handoff.address, LEADER_URL);
    EXPECT_EQ(handoff.ticket.size(), HandoffTickets::TEXT_BYTES);
    // The member left the world there as at a logout, seen by the others, its save stored.
    EXPECT_FALSE(far->server->players().contains(member.id()));
    EXPECT_FALSE(far->server->sessions().contains(member.id()));
    ASSERT_TRUE(until([&] { return told(neighbour, "Üye oyundan ayrıldı."); }));
    {
        PgConnection c;
        ASSERT_TRUE(c.open(url));
        PgResult r = c.exec("SELECT record FROM characters WHERE id = $1", {std::to_string(char_id)});
        ASSERT_EQ(r.rows(), 1);
        const auto stored = nlohmann::json::parse(r.text(0, 0));
        EXPECT_FLOAT_EQ(stored.value("x", 0.0f), placed.x);
        EXPECT_FLOAT_EQ(stored.value("z", 0.0f), placed.z);
    }
    // The client goes over and enters with the ticket: a login's answer, then the world entry.
    Client& arrived = lead->connect();
    leader.clear();
    const rpc::AuthResult auth = show_ticket(arrived, handoff.ticket);
    ASSERT_TRUE(auth.ok) << auth.message;
    EXPECT_EQ(auth.account, "uye");
    ASSERT_EQ(auth.character_list.size(), 1u);
    EXPECT_EQ(auth.character_list[0].id, char_id);
    ASSERT_TRUE(until([&] { return told(arrived, "Üye partiye katıldı."); }));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - accepted).count();
    RecordProperty("acceptance_to_party_ms", static_cast<int>(ms));
    const std::vector<std::string> first_calls(arrived.names.begin(), arrived.names.begin() + 4);
    EXPECT_EQ(first_calls, (std::vector<std::string>{"auth_result", "login_accepted", "receive_online_count", "receive_layer"}));

    // Position and character intact, in the leader's layer and party.
    const rpc::LoginAccepted entry = arrived.last<rpc::LoginAccepted>();
    EXPECT_EQ(entry.player_name, "Üye");
    EXPECT_FLOAT_EQ(entry.pos.x, placed.x);
    EXPECT_FLOAT_EQ(entry.pos.z, placed.z);
    EXPECT_DOUBLE_EQ(entry.rot_y, 1.25);
    const GameServer::ServerPlayer& here = lead->player(arrived);
    EXPECT_EQ(here.char_id, char_id);
    EXPECT_EQ(here.layer, leader_layer);
    EXPECT_EQ(arrived.last<rpc::ReceiveLayer>().layer, leader_layer);
    ASSERT_TRUE(here.party);
    EXPECT_EQ(here.party, lead->player(leader).party);
    const rpc::ReceiveParty state = leader.last<rpc::ReceiveParty>();
    EXPECT_EQ(state.leader_name, "Lider");
    EXPECT_EQ(state.members, (std::vector<std::string>{"Lider", "Üye"}));
    EXPECT_TRUE(told(leader, "Üye partiye katıldı."));
    EXPECT_TRUE(told(leader, "Üye oyuna katıldı."));
    // The account's lease is this process's now.
    ASSERT_TRUE(until([&] {
        PgConnection c;
        if (!c.open(url)) return false;
        PgResult r = c.exec("SELECT process FROM account_leases WHERE account = 'uye'");
        return r.ok() && r.rows() == 1 &&
               r.int64(0, 0) == static_cast<int64_t>(lead->server->realm_bus()->process_id());
    }));
    wait_realm(3);

    // The ticket is good once; a forged one is as good as none.
    Client& again = lead->connect();
    EXPECT_EQ(show_ticket(again, handoff.ticket).message, GameServer::TICKET_REFUSED_MESSAGE);
    std::string forged = handoff.ticket;
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(show_ticket(again, forged).message, GameServer::TICKET_REFUSED_MESSAGE);
    EXPECT_EQ(show_ticket(again, "").message, GameServer::TICKET_REFUSED_MESSAGE);
    EXPECT_FALSE(lead->server->sessions().contains(again.id()));
    // The secret is never written to the log.
    for (const auto* lines : {&lead->info, &lead->errors, &far->info, &far->errors})
        for (const std::string& l : *lines) EXPECT_EQ(l.find(handoff.ticket), std::string::npos) << l;
}

TEST_F(PartiesAcrossProcesses, ALateTicketAndOneForAnotherProtocolAreRefused) {
    Client& leader = enter(*lead, "lider", "Lider");
    Client& member = enter(*far, "uye", "Uye");
    wait_realm(2);
    const rpc::ReceiveHandoff handoff = invite_and_accept(leader, "Uye", member);
    ASSERT_FALSE(handoff.ticket.empty());

    Client& c = lead->connect();
    EXPECT_EQ(show_ticket(c, handoff.ticket, C::PROTOCOL_VERSION - 1).message, GameServer::TICKET_REFUSED_MESSAGE);
    // Still unused, but its 15 s are over on the leader's clock.
    lead->advance(static_cast<double>(HandoffTickets::VALID_MS) / 1000.0 + 0.01);
    EXPECT_EQ(show_ticket(c, handoff.ticket).message, GameServer::TICKET_REFUSED_MESSAGE);
    EXPECT_FALSE(lead->server->sessions().contains(c.id()));
    EXPECT_EQ(lead->server->players().size(), 1u);
    EXPECT_FALSE(lead->player(leader).party);
}

TEST_F(PartiesAcrossProcesses, RefusalsReachThePlayerTheyAreFor) {
    Client& leader = enter(*lead, "lider", "Lider");
    Client& first = enter(*lead, "birinci", "Birinci");
    Client& second = enter(*lead, "ikinci", "Ikinci");
    Client& third = enter(*lead, "ucuncu", "Ucuncu");
    Client& other_race = enter(*far, "oteki", "Oteki", 1);
    Client& member = enter(*far, "uye", "Uye");
    Client& partner = enter(*far, "esra", "Esra");
    wait_realm(7);

    // The invited player's side, judged on its process, answered to the leader.
    party(*lead, leader, "invite", "Oteki");
    ASSERT_TRUE(until([&] { return told(leader, "Oteki diğer ırktan; parti yalnızca kendi ırkınla kurulur."); }));
    EXPECT_EQ(other_race.count<rpc::ReceivePartyInvite>(), 0u);
    party(*far, partner, "invite", "Uye");
    far->pump();
    party(*far, member, "accept");
    ASSERT_TRUE(until([&] { return told(member, "Uye partiye katıldı."); }));
    party(*lead, leader, "invite", "Uye");
    ASSERT_TRUE(until([&] { return told(leader, "Uye zaten bir partide."); }));
    party(*far, member, "leave");
    ASSERT_TRUE(until([&] { return told(partner, "Parti dağıldı."); }));

    // Declined: the leader hears it; expired: the member is told.
    member.clear();
    party(*lead, leader, "invite", "Uye");
    ASSERT_TRUE(until([&] { return member.count<rpc::ReceivePartyInvite>() == 1; }));
    party(*far, member, "decline");
    ASSERT_TRUE(until([&] { return told(leader, "Uye parti davetini reddetti."); }));
    member.clear();
    party(*lead, leader, "invite", "Uye");
    ASSERT_TRUE(until([&] { return member.count<rpc::ReceivePartyInvite>() == 1; }));
    far->advance(static_cast<double>(GameServer::PARTY_INVITE_TIMEOUT_MS) / 1000.0 + 0.1);
    party(*far, member, "accept");
    ASSERT_TRUE(until([&] { return told(member, "Geçerli bir parti daveti yok."); }));

    // The leader's side, judged on its process: a party that filled while the acceptance
    // travelled is answered to the member on its own process.
    for (Client* c : {&first, &second}) {
        party(*lead, leader, "invite", lead->player(*c).name);
        lead->pump();
        party(*lead, *c, "accept");
        lead->pump();
    }
    ASSERT_EQ(lead->player(leader).party->members.size(), 3u);
    member.clear();
    party(*lead, leader, "invite", "Uye");
    ASSERT_TRUE(until([&] { return member.count<rpc::ReceivePartyInvite>() == 1; }));
    party(*lead, leader, "invite", "Ucuncu");
    lead->pump();
    party(*lead, third, "accept");
    lead->pump();
    ASSERT_EQ(lead->player(leader).party->members.size(), 4u);
    member.clear();
    party(*far, member, "accept");
    ASSERT_TRUE(until([&] { return told(member, "Parti dolu."); }));
    EXPECT_EQ(member.count<rpc::ReceiveHandoff>(), 0u);
    EXPECT_TRUE(far->server->players().contains(member.id()));
    // A full party is refused at once on the leader's own process.
    leader.clear();
    party(*lead, leader, "invite", "Esra");
    lead->pump();
    EXPECT_TRUE(told(leader, "Parti dolu (4/4)."));
    // A member of the party may not invite, whoever the name belongs to.
    party(*lead, first, "invite", "Esra");
    lead->pump();
    EXPECT_TRUE(told(first, "Yalnızca parti lideri davet edebilir."));
}

TEST_F(PartiesAcrossProcesses, ALeadersLayerWithoutRoomRefusesTheMemberAndTellsBoth) {
    Client& leader = enter(*lead, "lider", "Lider");
    Client& member = enter(*far, "uye", "Uye");
    wait_realm(2);
    party(*lead, leader, "invite", "Uye");
    ASSERT_TRUE(until([&] { return member.count<rpc::ReceivePartyInvite>() == 1; }));
    const auto crowd = lead->fill_layer(lead->player(leader).layer, C::LAYER_CAPACITY);
    party(*far, member, "accept");
    ASSERT_TRUE(until([&] { return told(member, fmt::format("Liderin katmanı dolu ({}/{}), katılamazsın.",
                                                            C::LAYER_CAPACITY, C::LAYER_CAPACITY)); }));
    ASSERT_TRUE(until([&] { return told(leader, "Uye katılamadı: katmanın dolu."); }));
    EXPECT_EQ(member.count<rpc::ReceiveHandoff>(), 0u);
    EXPECT_TRUE(far->server->players().contains(member.id()));
    lead->remove(crowd);
}

TEST_F(PartiesAcrossProcesses, AMemberWhoseSaveCannotBeStoredStaysWhereItIs) {
    Client& leader = enter(*lead, "lider", "Lider");
    Client& member = enter(*far, "uye", "Uye");
    wait_realm(2);
    party(*lead, leader, "invite", "Uye");
    ASSERT_TRUE(until([&] { return member.count<rpc::ReceivePartyInvite>() == 1; }));
    ASSERT_TRUE(testing::shared_pg().stop());
    party(*far, member, "accept");
    ASSERT_TRUE(until([&] { return told(member, GameServer::DATABASE_AWAY_MESSAGE); }, 15.0));
    ASSERT_TRUE(testing::shared_pg().start());
    EXPECT_EQ(member.count<rpc::ReceiveHandoff>(), 0u);
    EXPECT_TRUE(far->server->players().contains(member.id()));
    // It walks on there: its reports count again.
    const Vec3f from = far->player(member).pos();
    far->advance(0.5);
    far->send(member, rpc::SubmitState{from + Vec3f{1.0f, 0.0f, 0.0f}, 0.0});
    far->pump();
    EXPECT_FLOAT_EQ(far->player(member).pos().x, from.x + 1.0f);
}

}  // namespace
}  // namespace talvor
