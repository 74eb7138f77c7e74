// Parties: invitations, acceptance, leaving, kicking, leadership and the layer move.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;
using Names = std::vector<std::string>;

// Plays several logged-in characters against one harness server and checks what they are told and
// how the server's party pointers and layer counts end up. A step normally goes through party(),
// which first lets the cool-down run out, then sends and pumps, so that the answers are already
// recorded when the expectations run. request() and at_ms() are its counterparts for steps whose
// exact millisecond matters. The fixture is built anew for every test, but within a test state
// piles up from block to block, and clear() marks where the next expectation starts reading.
class Parties : public ::testing::Test {
protected:
    // Character names double as user names, lower-cased.
    Client& add(const std::string& name, int race = 0) {
        std::string user = name;
        // tolower() is undefined for a negative char, which a non-ASCII byte can be, so the byte
        // goes through unsigned char first.
        for (char& ch : user) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return h.enter(user, name, race);
    }
    // Sends one party request clear of the previous one's cool-down and delivers the answers.
    void party(Client& c, const std::string& action, const std::string& target = "") {
        // 0.35 s is 350 ms, just past the 300 ms cool-down, so the sender's previous request
        // cannot swallow this one.
        h.advance(0.35);
        request(c, action, target);
    }
    // Adds no delay of its own, for steps whose moment the test has already set with at_ms().
    void request(Client& c, const std::string& action, const std::string& target = "") {
        h.send(c, rpc::RequestParty{action, target});
        h.pump();
    }
    // Moves the clock to an exact millisecond.
    void at_ms(int64_t ms) {
        // The clock counts microseconds, so the distance to the target is taken in them: from 1
        // 000 350 µs to ms 1200 it is 199 650 µs. The target must not lie before the present time.
        h.clock.advance_us(ms * 1000 - h.clock.now_us());
        h.loop.step(0.0);
    }
    // Forms a party led by `leader` with the others joining in order.
    void form(Client& leader, std::initializer_list<Client*> members) {
        // Every member costs an invitation and an acceptance, finished before the next begins, so
        // the list's order is the joining order that later decides who inherits the lead. A leader
        // who already has a party simply gains members.
        for (Client* m : members) {
            party(leader, "invite", h.player(*m).name);
            party(*m, "accept");
        }
    }
    static std::vector<std::string> lines(const Client& c) { return c.system_lines(); }
    static void clear(std::initializer_list<Client*> cs) {
        for (Client* c : cs) c->clear();
    }
    bool in_party(const Client& c) { return h.player(c).party != nullptr; }

    ServerHarness h;
};

TEST_F(Parties, DroppedRequestsGetNoAnswer) {
    Client& a = add("Ayse");
    Client& b = add("Burak");
    // login() stops in the lobby, with no character in the world, unlike enter() behind add().
    Client& lobby = h.login("bekleyen");
    clear({&a, &b, &lobby});

    party(a, "dance", "Burak");
    // Two spaces, five letters and ten spaces make 17. The length is judged on the raw text,
    // though it would trim to a valid name; a shorter padded name such as " lider " does get
    // through in InvitationRefusals.
    party(a, "invite", "  Burak" + std::string(10, ' '));  // 17 characters before trimming
    party(a, "invite", "Burak");
    // The invitation's own time, from which the two later moments are counted.
    const int64_t accepted = h.clock.now_ms();
    request(a, "leave");  // at once: within the cool-down
    // 200 ms is still inside the 300 ms window, so this second try is dropped as well.
    at_ms(accepted + 200);
    request(a, "leave");
    h.send(lobby, rpc::RequestParty{"invite", "Ayse"});
    h.pump();

    // Comparing the whole list, not just its last entry, proves that none of the dropped requests
    // left a line.
    EXPECT_EQ(lines(a), Names{"Burak partiye davet edildi."});
    EXPECT_EQ(b.count<rpc::ReceivePartyInvite>(), 1u);
    EXPECT_TRUE(lobby.calls.empty());
    // The dropped ones started no new cool-down: 300 ms after the invitation, leave works.
    at_ms(accepted + GameServer::PARTY_REQUEST_COOLDOWN_MS);
    // Sent with request() because party() would add 350 ms and hide a cool-down wrongly restarted
    // at +200, which would last until +500. An answer at exactly +300 also shows that the bound
    // itself is accepted.
    request(a, "leave");
    EXPECT_EQ(lines(a).back(), "Bir partide değilsin.");
}

TEST_F(Parties, InvitationRefusals) {
    Client& lead = add("Lider");
    Client& m1 = add("Uye");
    Client& m2 = add("Ikinci");
    Client& m3 = add("Ucuncu");
    Client& other_race = add("Ejder", 1);
    Client& loner = add("Yalniz");
    Client& member_elsewhere = add("Baskasi");
    Client& host = add("Evsahibi");
    // Three members leave one place free, so the refusals below cannot come from a full party.
    form(lead, {&m1, &m2});
    form(host, {&member_elsewhere});

    struct Case {
        Client* from;
        std::string target;
        std::string answer;
    } cases[] = {
        {&lead, "   ", "Kullanım: /davet <isim>"},
        {&lead, "Hayalet", "Oyuncu bulunamadı: Hayalet"},
        {&lead, " lider ", "Kendini davet edemezsin."},
        {&m1, "Yalniz", "Yalnızca parti lideri davet edebilir."},
        {&lead, "baskasi", "Baskasi zaten bir partide."},
        {&lead, "EJDER", "Ejder diğer ırktan; parti yalnızca kendi ırkınla kurulur."},
        {&loner, "evsahibi", "Evsahibi zaten bir partide."},
        {&lead, "yalnIZ", "Yalniz partiye davet edildi."},  // names match in any case
    };
    for (const Case& k : cases) {
        // With the sender's record emptied, the answer must be the one line this request produced.
        k.from->clear();
        party(*k.from, "invite", k.target);
        EXPECT_EQ(lines(*k.from), Names{k.answer}) << k.target;
    }
    EXPECT_EQ(loner.last<rpc::ReceivePartyInvite>().from_name, "Lider");
    // A refused invitation is silent for its target; the inviter alone hears the reason.
    EXPECT_EQ(other_race.count<rpc::ReceivePartyInvite>(), 0u);

    // The third joiner makes four. Yalniz's unanswered invitation reserved no place, or this
    // acceptance would have failed.
    form(lead, {&m3});
    lead.clear();
    party(lead, "invite", "Yalniz");
    EXPECT_EQ(lines(lead), Names{"Parti dolu (4/4)."});
}

// Joining a leader in another layer moves the player there, with despawns for its old
// viewers and the new populations for both layers.
TEST_F(Parties, AcceptingFoundsThePartyAndMovesToTheLeadersLayer) {
    Client& lead = add("Lider");
    // With layer 1 at the solo cap, the next characters to enter are put in layer 2.
    auto crowd = h.fill_layer(1, GameConstants::LAYER_SOLO_CAP);
    Client& b = add("Burak");
    Client& watcher = add("Gozcu");
    ASSERT_EQ(h.player(b).layer, 2);
    // Standing on Burak's spot puts him well within the watcher's view; the short steps that
    // follow give the visibility pass time to list him.
    h.server->place_for_test(watcher.id(), h.player(b).pos());
    for (int i = 0; i < 5; ++i) h.advance(0.05);
    h.pump();
    ASSERT_TRUE(h.player(watcher).visible.contains_id(b.id()));
    // The crowd goes once both are settled in layer 2, leaving the leader alone in layer 1; nobody
    // is moved back by this.
    h.remove(crowd);
    // Emptied after the crowd has left, so that no layer message from the set-up can satisfy the
    // checks below.
    clear({&lead, &b, &watcher});

    party(lead, "invite", "Burak");
    party(b, "accept");
    EXPECT_EQ(h.player(b).layer, 1);
    // The leader and Burak make two in layer 1, and the watcher alone remains in layer 2.
    EXPECT_EQ(*h.server->layer_counts().find(1), 2);
    EXPECT_EQ(*h.server->layer_counts().find(2), 1);
    EXPECT_FALSE(h.player(watcher).visible.contains_id(b.id()));
    EXPECT_EQ(watcher.last<rpc::DespawnPlayer>().id, b.id());
    EXPECT_EQ(watcher.last<rpc::ReceiveLayer>().layer, 2);
    EXPECT_EQ(watcher.last<rpc::ReceiveLayer>().population, 1);
    EXPECT_EQ(b.last<rpc::ReceiveLayer>().layer, 1);
    EXPECT_EQ(lead.last<rpc::ReceiveLayer>().population, 2);
    EXPECT_TRUE(h.logged("[Sunucu] Burak katman 2 -> 1"));

    for (Client* c : {&lead, &b}) {
        auto state = c->last<rpc::ReceiveParty>();
        EXPECT_EQ(state.leader_name, "Lider");
        EXPECT_EQ(state.members, (Names{"Lider", "Burak"}));
        EXPECT_EQ(lines(*c).back(), "Burak partiye katıldı.");
    }
    // Both players point at the same party object, not at equal copies.
    EXPECT_EQ(h.player(lead).party, h.player(b).party);
    EXPECT_EQ(h.player(lead).party->leader, lead.id());
}

TEST_F(Parties, ANewerInvitationReplacesTheOlder) {
    Client& a = add("Ayse");
    Client& c = add("Cem");
    Client& b = add("Burak");
    party(a, "invite", "Burak");
    party(c, "invite", "Burak");
    // An acceptance names no inviter, so the server must rely on the one invitation it holds for
    // Burak.
    party(b, "accept");
    EXPECT_EQ(b.last<rpc::ReceiveParty>().leader_name, "Cem");
    // Inviting alone founds nothing: Ayse has no party until somebody accepts.
    EXPECT_FALSE(in_party(a));

    Client& d = add("Deniz");
    Client& e = add("Ece");
    party(d, "invite", "Ece");
    party(c, "invite", "Ece");
    clear({&c, &d, &e});
    party(e, "decline");
    // The replaced inviter is not told of the refusal; the current one is.
    EXPECT_TRUE(lines(d).empty());
    EXPECT_EQ(lines(c), Names{"Ece parti davetini reddetti."});
    EXPECT_TRUE(lines(e).empty());
}

TEST_F(Parties, InvitationsLapseAreUsedUpAndDieWithTheInviter) {
    Client& a = add("Ayse");
    Client& b = add("Burak");
    Client& c = add("Cem");
    Client& d = add("Deniz");

    // Valid up to and including 30 000 ms after it was sent.
    party(a, "invite", "Burak");
    // The clock is set to the last valid millisecond and the answer sent with request(), since
    // party() would step 350 ms beyond it.
    at_ms(h.clock.now_ms() + GameServer::PARTY_INVITE_TIMEOUT_MS);
    request(b, "accept");
    EXPECT_EQ(lines(b).back(), "Burak partiye katıldı.");

    party(c, "invite", "Deniz");
    at_ms(h.clock.now_ms() + GameServer::PARTY_INVITE_TIMEOUT_MS + 1);
    request(d, "accept");
    EXPECT_EQ(lines(d).back(), "Geçerli bir parti daveti yok.");
    party(d, "accept");  // nothing left to accept
    EXPECT_EQ(lines(d).back(), "Geçerli bir parti daveti yok.");

    party(c, "invite", "Deniz");
    // Drops the confirmation of the invitation, so that an empty list later means no refusal was
    // reported.
    clear({&c});
    h.advance(30.001);
    party(d, "decline");  // expired: nobody is told
    EXPECT_TRUE(lines(c).empty());

    party(c, "invite", "Deniz");
    h.net.cut(c.id());
    h.pump();
    d.clear();
    party(d, "accept");
    EXPECT_EQ(lines(d), Names{"Geçerli bir parti daveti yok."});
    EXPECT_FALSE(in_party(d));
}

TEST_F(Parties, AcceptanceRetestsSizeLeadershipAndLayer) {
    Client& lead = add("Lider");
    Client& m1 = add("Uye");
    Client& m2 = add("Ikinci");
    Client& x = add("Xeyna");
    Client& y = add("Yusuf");
    form(lead, {&m1, &m2});
    party(lead, "invite", "Xeyna");
    // Two invitations stand for one free place. Xeyna takes it, and Yusuf's acceptance is measured
    // against the party as it is by then.
    party(lead, "invite", "Yusuf");
    party(x, "accept");
    party(y, "accept");
    EXPECT_EQ(lines(y).back(), "Parti dolu.");
    EXPECT_EQ(h.player(lead).party->members.size(), 4u);

    // An inviter who has since joined someone else's party.
    Client& a = add("Ayse");
    Client& b = add("Burak");
    Client& c = add("Cem");
    party(a, "invite", "Burak");
    party(c, "invite", "Ayse");
    party(a, "accept");
    // Ayse is by now a member under Cem, so her earlier invitation can no longer bring anybody in.
    party(b, "accept");
    EXPECT_EQ(lines(b).back(), "Davet eden artık parti lideri değil.");

    // A full leader's layer refuses, and the invitation is used up.
    Client& solo = add("Solo");
    const int solo_layer = h.player(solo).layer;
    // The crowd is there just to push Uzak into another layer; it leaves before the invitation.
    auto crowd = h.fill_layer(solo_layer, GameConstants::LAYER_SOLO_CAP);
    Client& far = add("Uzak");
    h.remove(crowd);
    ASSERT_NE(h.player(far).layer, solo_layer);
    party(solo, "invite", "Uzak");
    // Filled after the invitation went out, so the refusal has to come from the test made on
    // acceptance.
    crowd = h.fill_layer(solo_layer, GameConstants::LAYER_CAPACITY);
    clear({&solo, &far});
    party(far, "accept");
    EXPECT_EQ(lines(far), Names{"Liderin katmanı dolu (80/80), katılamazsın."});
    EXPECT_EQ(lines(solo), Names{"Uzak katılamadı: katmanın dolu."});
    // Room is made again, so the second acceptance fails for want of an invitation, not of space.
    h.remove(crowd);
    party(far, "accept");
    EXPECT_EQ(lines(far).back(), "Geçerli bir parti daveti yok.");
    EXPECT_FALSE(in_party(far));
}

TEST_F(Parties, LeavingAndKicking) {
    Client& a = add("Ayse");
    Client& b = add("Burak");
    form(a, {&b});
    clear({&a, &b});

    // Two members: the other one is left alone and the party dissolves, with no departure line.
    party(b, "leave");
    // An empty leader name with no members is how a client learns that it has no party.
    EXPECT_EQ(b.last<rpc::ReceiveParty>().leader_name, "");
    EXPECT_TRUE(b.last<rpc::ReceiveParty>().members.empty());
    EXPECT_TRUE(lines(b).empty());
    EXPECT_EQ(a.last<rpc::ReceiveParty>().leader_name, "");
    EXPECT_EQ(lines(a), Names{"Parti dağıldı."});
    EXPECT_FALSE(in_party(a));
    EXPECT_FALSE(in_party(b));

    // Kicked: the removed member hears it and gets the empty state.
    Client& c = add("Cem");
    form(a, {&b, &c});
    clear({&a, &b, &c});
    // Cem really is a member, so the refusal rests on Burak not being the leader.
    party(b, "kick", "Cem");
    EXPECT_EQ(lines(b), Names{"Yalnızca parti lideri birini çıkarabilir."});
    // The leader cannot kick herself: her own name gets the "nobody like that" answer, which
    // quotes it trimmed but in the case she typed.
    party(a, "kick", " ayse ");
    EXPECT_EQ(lines(a), Names{"Partide böyle biri yok: ayse"});
    party(a, "kick", "Hayalet");
    EXPECT_EQ(lines(a).back(), "Partide böyle biri yok: Hayalet");
    clear({&a, &b, &c});
    party(a, "kick", "cem");
    EXPECT_EQ(lines(c), (Names{"Partiden çıkarıldın."}));
    EXPECT_EQ(c.last<rpc::ReceiveParty>().leader_name, "");
    for (Client* m : {&a, &b}) {
        EXPECT_EQ(m->last<rpc::ReceiveParty>().members, (Names{"Ayse", "Burak"}));
        EXPECT_EQ(lines(*m), Names{"Cem partiden ayrıldı."});
    }
    // In the world but outside the party, Disari gets the same answer as the unknown Hayalet.
    Client& outsider = add("Disari");
    a.clear();
    party(a, "kick", "Disari");
    EXPECT_EQ(lines(a), Names{"Partide böyle biri yok: Disari"});
    (void)outsider;
}

// The leader's place passes to the earliest remaining member, whether it leaves by request or
// its connection closes.
TEST_F(Parties, LeadershipPassesToTheEarliestMember) {
    Client& a = add("Ayse");
    Client& b = add("Burak");
    Client& c = add("Cem");
    Client& d = add("Deniz");
    form(a, {&b, &c, &d});
    EXPECT_EQ(d.last<rpc::ReceiveParty>().members, (Names{"Ayse", "Burak", "Cem", "Deniz"}));
    clear({&a, &b, &c, &d});

    party(a, "leave");
    for (Client* m : {&b, &c, &d}) {
        EXPECT_EQ(m->last<rpc::ReceiveParty>().leader_name, "Burak");
        EXPECT_EQ(m->last<rpc::ReceiveParty>().members, (Names{"Burak", "Cem", "Deniz"}));
        EXPECT_EQ(lines(*m), Names{"Ayse partiden ayrıldı. Yeni lider: Burak"});
    }
    EXPECT_EQ(a.last<rpc::ReceiveParty>().leader_name, "");
    EXPECT_TRUE(lines(a).empty());

    clear({&b, &c, &d});
    h.net.cut(b.id());
    h.pump();
    for (Client* m : {&c, &d}) {
        EXPECT_EQ(m->last<rpc::ReceiveParty>().leader_name, "Cem");
        EXPECT_EQ(m->last<rpc::ReceiveParty>().members, (Names{"Cem", "Deniz"}));
        // After a closed connection just the first line is compared, so other lines may follow it.
        EXPECT_EQ(lines(*m).front(), "Burak partiden ayrıldı. Yeni lider: Cem");
    }

    clear({&c, &d});
    h.net.cut(c.id());
    h.pump();
    EXPECT_EQ(d.last<rpc::ReceiveParty>().leader_name, "");
    EXPECT_EQ(lines(d).front(), "Parti dağıldı.");
    EXPECT_FALSE(in_party(d));
    // The dissolved party is gone for good: d can found a new one.
    Client& e = add("Ece");
    // A party pointer left behind on Deniz would get in the way of founding this one.
    form(d, {&e});
    EXPECT_EQ(e.last<rpc::ReceiveParty>().members, (Names{"Deniz", "Ece"}));
}

}  // namespace
}  // namespace talvor
