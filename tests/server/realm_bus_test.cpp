// The realm's message bus: its messages on their own, and server processes on one real
// nats-server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "server/realm_bus.h"
#include "server/realm_messages.h"
#include "server/realm_roster.h"
#include "server_harness.h"
#include "support/nats_server_process.h"

#include <nats/nats.h>

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

template <class M>
std::vector<uint8_t> bytes_of(const M& m, uint64_t sender = 7) {
    auto b = realm::encode(sender, m);
    EXPECT_TRUE(b.has_value());
    return b.value_or(std::vector<uint8_t>{});
}

TEST(RealmMessages, EveryMessageReadsBackAsWritten) {
    const realm::Chat chat{1, "Ayşe", "merhaba ğüşöçı"};
    const realm::Joined joined{"Ejder", 1, 3};
    const realm::Left left{"Ejder", 1};
    const realm::Roster roster{9, 1, 2, {{"Ayşe", 0, 1}, {"Ejder", 1, 12}}};
    const realm::Taken taken{0xF0E0D0C0B0A09080ull, "ayşe", 0x1'0000'0003ull};
    const realm::Load load{"ws://127.0.0.1:8081", 412, 430, true};

    auto check = [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        const auto b = bytes_of(m, 0x0102030405060708ull);
        auto e = realm::decode(M::SUBJECT, b);
        EXPECT_TRUE(e && std::holds_alternative<M>(e->message)) << M::SUBJECT;
        if (!e || !std::holds_alternative<M>(e->message)) return M{};
        EXPECT_EQ(e->sender, 0x0102030405060708ull);
        return std::get<M>(e->message);
    };
    const auto c = check(chat);
    EXPECT_EQ(std::tie(c.race, c.from_name, c.text), std::tie(chat.race, chat.from_name, chat.text));
    const auto j = check(joined);
    EXPECT_EQ(std::tie(j.name, j.race, j.layer), std::tie(joined.name, joined.race, joined.layer));
    const auto l = check(left);
    EXPECT_EQ(std::tie(l.name, l.race), std::tie(left.name, left.race));
    const auto r = check(roster);
    EXPECT_EQ(std::tie(r.generation, r.part, r.parts, r.entries),
              std::tie(roster.generation, roster.part, roster.parts, roster.entries));
    const auto t = check(taken);
    EXPECT_EQ(std::tie(t.holder, t.account, t.serial), std::tie(taken.holder, taken.account, taken.serial));
    const realm::Released released{0x1122334455667788ull, "ayşe", 7};
    const auto rl = check(released);
    EXPECT_EQ(std::tie(rl.to, rl.account, rl.serial), std::tie(released.to, released.account, released.serial));

    const realm::PartyInvite invite{0x8000'0000'0000'0001ull, 0x7FFFFFFF, "Lider", 1, "üYE"};
    const auto i = check(invite);
    EXPECT_EQ(std::tie(i.to, i.inviter, i.inviter_name, i.race, i.target),
              std::tie(invite.to, invite.inviter, invite.inviter_name, invite.race, invite.target));
    const realm::InviteAnswer answer{5, 2, "Lider", realm::InviteOutcome::other_race, "Üye"};
    const auto a = check(answer);
    EXPECT_EQ(std::tie(a.to, a.inviter, a.inviter_name, a.outcome, a.target),
              std::tie(answer.to, answer.inviter, answer.inviter_name, answer.outcome, answer.target));
    const realm::PartyAccept accept{5, 3, "Lider", 4, "uye", 0x1'0000'0001, "Üye", 1};
    const auto k = check(accept);
    EXPECT_EQ(std::tie(k.to, k.inviter, k.inviter_name, k.member, k.account, k.character, k.member_name, k.race),
              std::tie(accept.to, accept.inviter, accept.inviter_name, accept.member, accept.account, accept.character,
                       accept.member_name, accept.race));
    const realm::AcceptRefused refused{5, 4, 9, realm::AcceptRefusal::layer_full};
    const auto f = check(refused);
    EXPECT_EQ(std::tie(f.to, f.member, f.character, f.reason),
              std::tie(refused.to, refused.member, refused.character, refused.reason));
    const realm::PartyTicket ticket{5, 4, 9, "wss://127.0.0.1:8080", std::string(64, 'c')};
    const auto b = check(ticket);
    EXPECT_EQ(std::tie(b.to, b.member, b.character, b.address, b.ticket),
              std::tie(ticket.to, ticket.member, ticket.character, ticket.address, ticket.ticket));
    const realm::PartyDecline decline{5, 3, "Lider", "Üye"};
    const auto d = check(decline);
    EXPECT_EQ(std::tie(d.to, d.inviter, d.inviter_name, d.member_name),
              std::tie(decline.to, decline.inviter, decline.inviter_name, decline.member_name));
    const auto w = check(load);
    EXPECT_EQ(std::tie(w.public_url, w.in_world, w.connected, w.takes_logins),
              std::tie(load.public_url, load.in_world, load.connected, load.takes_logins));
}

TEST(RealmMessages, BadOrForeignMessagesAreRefused) {
    const std::vector<uint8_t> good = bytes_of(realm::Chat{0, "Ayşe", "selam"});
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = good;
        b[at] = v;
        return b;
    };
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    const std::string bad_utf8 = "\xC3\x28";

    struct Case {
        const char* what;
        std::string subject;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"empty", realm::Chat::SUBJECT, {}},
        {"other magic", realm::Chat::SUBJECT, with(0, 'X')},
        {"newer version", realm::Chat::SUBJECT, with(4, realm::VERSION + 1)},
        {"unknown type", realm::Chat::SUBJECT, with(5, 99)},
        {"on another subject", realm::Left::SUBJECT, good},
        {"on a foreign subject", "baska.bir.konu", good},
        {"trailing bytes", realm::Chat::SUBJECT, trailing},
        {"cut short", realm::Chat::SUBJECT, cut},
        {"race out of range", realm::Chat::SUBJECT, with(14, static_cast<uint8_t>(GameData::race_count()))},
        {"layer zero", realm::Joined::SUBJECT, [] {
             auto b = bytes_of(realm::Joined{"Ayşe", 0, 1});
             std::fill(b.end() - 4, b.end(), 0);
             return b;
         }()},
        {"a roster part past its count", realm::Roster::SUBJECT, [] {
             auto b = bytes_of(realm::Roster{1, 0, 1, {}});
             b[18] = 1;  // part 1 of 1
             return b;
         }()},
        {"a lease taken from process 0", realm::Taken::SUBJECT, [] {
             auto b = bytes_of(realm::Taken{1, "ali", 2});
             std::fill(b.begin() + 14, b.begin() + 22, 0);
             return b;
         }()},
        {"a load whose login flag is neither 0 nor 1", realm::Load::SUBJECT, [] {
             auto b = bytes_of(realm::Load{"127.0.0.1:7777", 1, 2, true});
             b.back() = 2;
             return b;
         }()},
        {"a load without an address", realm::Load::SUBJECT, [] {
             auto b = bytes_of(realm::Load{"x", 1, 2, false});
             b.erase(b.begin() + 16);  // the one letter of the address
             b[14] = 0;
             return b;
         }()},
        {"a load on the chat subject", realm::Chat::SUBJECT, bytes_of(realm::Load{"127.0.0.1:7777", 0, 0, true})},
        {"invalid UTF-8", realm::Chat::SUBJECT, [&] {
             auto b = bytes_of(realm::Chat{0, "ab", "selam"});
             b[17] = static_cast<uint8_t>(bad_utf8[0]);
             b[18] = static_cast<uint8_t>(bad_utf8[1]);
             return b;
         }()},
    };
    // The parties' messages: a field out of its range anywhere is refused.
    auto last_byte = [](auto m, uint8_t v) {
        auto b = bytes_of(m);
        b.back() = v;
        return b;
    };
    auto invite_from = [](uint32_t peer) {
        auto b = bytes_of(realm::PartyInvite{5, 2, "Lider", 0, "Uye"});
        for (int i = 0; i < 4; ++i) b[22 + i] = static_cast<uint8_t>(peer >> (8 * i));
        return b;
    };
    const std::vector<Case> party_cases = {
        {"an invitation to process 0", realm::PartyInvite::SUBJECT, [] {
             auto b = bytes_of(realm::PartyInvite{5, 2, "Lider", 0, "Uye"});
             std::fill(b.begin() + 14, b.begin() + 22, 0);
             return b;
         }()},
        {"an inviter that is the server itself", realm::PartyInvite::SUBJECT, invite_from(1)},
        {"an inviter past the ids", realm::PartyInvite::SUBJECT, invite_from(0x80000000u)},
        {"an answer of an unknown outcome", realm::InviteAnswer::SUBJECT, [] {
             auto b = bytes_of(realm::InviteAnswer{5, 2, "Lider", realm::InviteOutcome::invited, "Uye"});
             b[14 + 8 + 4 + 2 + 5] = 4;
             return b;
         }()},
        {"a refusal of reason 0", realm::AcceptRefused::SUBJECT,
         last_byte(realm::AcceptRefused{5, 2, 9, realm::AcceptRefusal::party_full}, 0)},
        {"a refusal of reason 5", realm::AcceptRefused::SUBJECT,
         last_byte(realm::AcceptRefused{5, 2, 9, realm::AcceptRefusal::party_full}, 5)},
        {"a refusal for character 0", realm::AcceptRefused::SUBJECT, [] {
             auto b = bytes_of(realm::AcceptRefused{5, 2, 9, realm::AcceptRefusal::party_full});
             std::fill(b.begin() + 26, b.begin() + 34, 0);
             return b;
         }()},
        {"a ticket on the invitations' subject", realm::PartyInvite::SUBJECT,
         bytes_of(realm::PartyTicket{5, 2, 9, "127.0.0.1:7777", "abc"})},
    };
    for (const Case& c : party_cases) EXPECT_FALSE(realm::decode(c.subject, c.bytes).has_value()) << c.what;
    EXPECT_FALSE(realm::encode(1, realm::PartyTicket{5, 2, 9, "", "abc"}).has_value());
    EXPECT_FALSE(realm::encode(1, realm::PartyTicket{5, 2, 9, "127.0.0.1:7777", ""}).has_value());
    EXPECT_FALSE(realm::encode(1, realm::PartyTicket{5, 2, 9, "a", std::string(realm::TICKET_MAX_BYTES + 1, 'a')}));
    EXPECT_FALSE(realm::encode(1, realm::PartyAccept{5, 2, "Lider", 3, "uye", 0, "Uye", 0}).has_value());

    for (const Case& c : cases) EXPECT_FALSE(realm::decode(c.subject, c.bytes).has_value()) << c.what;

    // What the reader refuses is never written.
    EXPECT_FALSE(realm::encode(1, realm::Chat{0, "", "selam"}).has_value());
    EXPECT_FALSE(realm::encode(1, realm::Chat{5, "Ayşe", "selam"}).has_value());
    EXPECT_FALSE(realm::encode(1, realm::Chat{0, "Ayşe", std::string(realm::TEXT_MAX_BYTES + 1, 'a')}).has_value());
    EXPECT_FALSE(realm::encode(1, realm::Load{std::string(realm::URL_MAX_BYTES + 1, 'a'), 0, 0, true}).has_value());
}

TEST(RealmMessages, TheLoggedUrlHidesItsSecrets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://diyar:gizli@127.0.0.1:4222", "nats://diyar:***@127.0.0.1:4222"},
        {"nats://jeton123@127.0.0.1:4222", "nats://***@127.0.0.1:4222"},
        {"nats://a:p@s@127.0.0.1:1,nats://127.0.0.1:2", "nats://a:***@127.0.0.1:1,nats://127.0.0.1:2"},
        {"127.0.0.1:4222", "127.0.0.1:4222"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(realm::redact_url(url), shown) << url;
}

TEST(RealmRoster, PartsJoinsLeavesAndExpiry) {
    RealmRoster r;
    r.roster(1, {1, 0, 2, {{"A", 0, 1}, {"B", 1, 1}}}, 0);
    EXPECT_EQ(r.count(), 0u);  // half a roster is not yet one
    r.roster(1, {1, 1, 2, {{"C", 0, 2}}}, 0);
    EXPECT_EQ(r.count(), 3u);

    // A generation with a part missing leaves the last whole one standing.
    r.roster(1, {2, 0, 2, {{"A", 0, 1}}}, 1000);
    r.roster(1, {3, 1, 2, {{"Z", 0, 1}}}, 1000);
    EXPECT_EQ(r.count(), 3u);

    r.joined(2, {"D", 1, 4}, 2000);
    r.joined(2, {"D", 1, 5}, 2000);  // told twice: still one player
    EXPECT_EQ(r.count(), 4u);
    EXPECT_TRUE(r.left(1, {"B", 1}, 2000));
    EXPECT_FALSE(r.left(1, {"B", 1}, 2000));
    EXPECT_EQ(r.count(), 3u);

    // Process 1 was last heard at 2000, process 2 at 2000 and then again at 9000.
    r.roster(2, {1, 0, 1, {{"D", 1, 5}}}, 9000);
    EXPECT_EQ(r.expire(2000 + RealmRoster::EXPIRY_MS - 1), 0u);
    EXPECT_EQ(r.expire(2000 + RealmRoster::EXPIRY_MS), 2u);
    ASSERT_EQ(r.processes().size(), 1u);
    EXPECT_EQ(r.processes()[0].entries, (std::vector<realm::RosterEntry>{{"D", 1, 5}}));
}

TEST(RealmSettings, BusUrlAndLayerOffsetFromTheEnvironment) {
    auto options = [](std::map<std::string, std::string> vars) {
        return GameServer::Options::from_environment([vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    };
    EXPECT_EQ(options({}).nats_url, "");
    EXPECT_EQ(options({{"TLV_NATS_URL", "nats://127.0.0.1:4222"}}).nats_url, "nats://127.0.0.1:4222");
    const std::vector<std::pair<std::string, int>> offsets = {
        {"100", 100}, {"0", 0}, {"1000000", 1000000}, {"1000001", 0}, {"-5", 0}, {"10x", 0}, {" 7", 0}, {"", 0}};
    for (const auto& [text, value] : offsets)
        EXPECT_EQ(options({{"TLV_LAYER_OFFSET", text}}).layer_offset, value) << text;
}

TEST(RealmSettings, AProcessNumbersItsLayersFromItsOffset) {
    GameServer::Options o;
    o.layer_offset = 200;
    ServerHarness h(std::filesystem::path{}, o);
    Client& a = h.enter("ayse", "Ayse", 0);
    EXPECT_EQ(h.player(a).layer, 201);
    auto crowd = h.fill_layer(201, GameConstants::LAYER_SOLO_CAP);
    Client& b = h.enter("burak", "Burak", 0);
    EXPECT_EQ(h.player(b).layer, 202);
    h.remove(crowd);
}

// Server processes of one realm: each a GameServer on its own in-memory network and loop,
// all on one real nats-server.
class Realm : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nats.ok()) << "nats-server did not start (" << nats.program_path() << ")"; }

    std::unique_ptr<ServerHarness> process() {
        GameServer::Options o;
        o.nats_url = nats.url();
        auto h = std::make_unique<ServerHarness>(std::filesystem::path{}, o);
        EXPECT_TRUE(h->server->realm_bus() && h->server->realm_bus()->connected());
        return h;
    }

    // Runs the processes' loops on real time until pred() holds.
    bool until(std::vector<ServerHarness*> hs, const std::function<bool()>& pred, double seconds = 10.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            for (ServerHarness* h : hs) {
                h->loop.io().restart();
                h->loop.io().run_for(std::chrono::microseconds(500));
                h->loop.step(0.0);
            }
        }
        return true;
    }

    static bool heard(const Client& c, const std::string& from, const std::string& text) {
        for (const auto& m : c.all<rpc::ReceiveChat>())
            if (m.from_name == from && m.text == text) return true;
        return false;
    }
    static bool has_line(const std::vector<std::string>& lines, const std::string& part) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    static int64_t count_seen(const Client& c) {
        auto all = c.all<rpc::ReceiveOnlineCount>();
        return all.empty() ? -1 : all.back().count;
    }
    static std::string who(ServerHarness& h, Client& c) {
        c.clear();
        h.advance(1.0);  // clear of the chat cool-down
        h.send(c, rpc::SubmitChat{"/who"});
        h.pump();
        std::string all;
        for (const std::string& l : c.system_lines()) all += l;
        return all;
    }

    test::NatsServerProcess nats;
};

TEST_F(Realm, ChatNoticesCountAndWhoCrossThreeProcesses) {
    auto one = process();
    auto two = process();
    auto three = process();
    Client& ayse = one->enter("ayse", "Ayse", 0);
    Client& ejder = one->enter("ejder", "Ejder", 1);
    Client& cem = three->enter("cem", "Cem", 0);
    Client& burak = two->enter("burak", "Burak", 0);
    auto all = {one.get(), two.get(), three.get()};
    // The joins reached the other processes: their players of that race are told, and every
    // player gets the realm's count.
    ASSERT_TRUE(until(all, [&] { return count_seen(ayse) == 4 && count_seen(burak) == 4 && count_seen(cem) == 4; }));
    EXPECT_TRUE(heard(ayse, "", "Burak oyuna katıldı."));
    EXPECT_TRUE(heard(cem, "", "Burak oyuna katıldı."));
    EXPECT_FALSE(heard(ejder, "", "Burak oyuna katıldı."));
    EXPECT_EQ(count_seen(ejder), 4);

    // A line reaches the race on the other processes once; the sender's process as before.
    for (Client* c : {&ayse, &ejder, &burak, &cem}) c->clear();
    one->advance(1.0);
    one->send(ayse, rpc::SubmitChat{"  merhaba diyar  "});
    one->pump();
    EXPECT_TRUE(heard(ayse, "Ayse", "merhaba diyar"));
    ASSERT_TRUE(until(all, [&] { return heard(burak, "Ayse", "merhaba diyar") && heard(cem, "Ayse", "merhaba diyar"); }));
    until(all, [] { return false; }, 0.2);
    EXPECT_EQ(burak.all<rpc::ReceiveChat>().size(), 1u);
    EXPECT_EQ(cem.all<rpc::ReceiveChat>().size(), 1u);
    EXPECT_EQ(ayse.all<rpc::ReceiveChat>().size(), 1u);  // no echo of its own line
    EXPECT_TRUE(ejder.all<rpc::ReceiveChat>().empty());
    // A command stays on its process.
    two->advance(1.0);
    two->send(burak, rpc::SubmitChat{"/pos"});
    two->pump();
    until(all, [] { return false; }, 0.2);
    EXPECT_TRUE(ayse.all<rpc::ReceiveChat>().size() == 1);

    // The whole realm, local players first.
    const std::string listed = who(*two, burak);
    EXPECT_EQ(listed.rfind("Çevrimiçi (4): Burak (", 0), 0u) << listed;
    EXPECT_NE(listed.find("Cem ("), std::string::npos) << listed;
    EXPECT_NE(listed.find("Ayse ("), std::string::npos) << listed;
    EXPECT_NE(listed.find("Ejder ("), std::string::npos) << listed;

    // Leaving reaches the other process too.
    ayse.clear();
    two->remove({burak.id()});
    ASSERT_TRUE(until(all, [&] { return heard(ayse, "", "Burak oyundan ayrıldı."); }));
    EXPECT_EQ(count_seen(ayse), 3);
    EXPECT_EQ(one->server->realm_bus()->dropped(), 0u);
}

TEST_F(Realm, WithoutTheSharedDatabaseAPlayerOfAnotherProcessIsNotFoundForAParty) {
    auto one = process();
    auto two = process();
    Client& ayse = one->enter("ayse", "Ayse", 0);
    Client& burak = two->enter("burak", "Burak", 0);
    ASSERT_TRUE(until({one.get(), two.get()}, [&] { return count_seen(ayse) == 2; }));
    one->advance(1.0);
    one->send(ayse, rpc::RequestParty{"invite", "Burak"});
    one->pump();
    until({one.get(), two.get()}, [] { return false; }, 0.2);
    EXPECT_EQ(ayse.system_lines().back(), "Oyuncu bulunamadı: Burak");
    EXPECT_EQ(burak.count<rpc::ReceivePartyInvite>(), 0u);
}

TEST_F(Realm, AProcessThatFallsSilentLeavesTheCount) {
    auto one = process();
    Client& ayse = one->enter("ayse", "Ayse", 0);

    // Another process, only its bus: it lists two players, then is never heard again.
    ManualClock other_clock;
    FrameLoop other_loop(other_clock);
    auto other = std::make_unique<RealmBus>(other_loop, RealmBus::Options{nats.url(), 99, {}}, [](realm::Envelope&&) {});
    other->publish(realm::Roster{1, 0, 1, {{"Uzak", 0, 2}, {"Yakin", 1, 1}}});
    ASSERT_TRUE(until({one.get()}, [&] { return count_seen(ayse) == 3; }));
    EXPECT_NE(who(*one, ayse).find("Uzak (" + std::string(GameData::race_name(0)) + ") [K2]"), std::string::npos);
    other.reset();  // gone without a word

    // Still counted until the expiry, gone within 10 s of the last roster.
    ayse.clear();
    one->advance(static_cast<double>(RealmRoster::EXPIRY_MS - 1500) / 1000.0);
    EXPECT_EQ(one->server->online_count(), 3);
    EXPECT_EQ(count_seen(ayse), -1);
    one->advance(2.0);
    one->pump();
    EXPECT_EQ(count_seen(ayse), 1);
    EXPECT_EQ(who(*one, ayse).rfind("Çevrimiçi (1): ", 0), 0u);
}

TEST_F(Realm, AStoppedProcessLeavesAtOnceAndGarbageIsCounted) {
    auto one = process();
    Client& ayse = one->enter("ayse", "Ayse", 0);
    {
        auto two = process();
        two->enter("burak", "Burak", 0);
        ASSERT_TRUE(until({one.get(), two.get()}, [&] { return count_seen(ayse) == 2; }));
    }
    // The stopped process's last roster was empty.
    ASSERT_TRUE(until({one.get()}, [&] { return count_seen(ayse) == 1; }));

    // Anything else on the realm's subjects is dropped and counted, and nothing breaks; a
    // well-formed line after it still arrives.
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, nats.url().c_str()), NATS_OK);
    std::string long_line;
    for (int i = 0; i < 250; ++i) long_line += "ş";
    const std::vector<uint8_t> long_bytes = bytes_of(realm::Chat{0, "Uzun", long_line});
    const std::vector<uint8_t> line = bytes_of(realm::Chat{0, "Sahte", "x"});
    const std::vector<uint8_t> cut(line.begin(), line.end() - 3);
    natsConnection_PublishString(raw, realm::Chat::SUBJECT, "merhaba");
    natsConnection_Publish(raw, realm::Chat::SUBJECT, cut.data(), static_cast<int>(cut.size()));
    natsConnection_Publish(raw, realm::Left::SUBJECT, line.data(), static_cast<int>(line.size()));
    natsConnection_Publish(raw, realm::Chat::SUBJECT, long_bytes.data(), static_cast<int>(long_bytes.size()));
    natsConnection_Publish(raw, realm::Chat::SUBJECT, line.data(), static_cast<int>(line.size()));
    natsConnection_Flush(raw);
    natsConnection_Destroy(raw);
    ASSERT_TRUE(until({one.get()}, [&] { return heard(ayse, "Sahte", "x"); }));
    EXPECT_EQ(one->server->realm_bus()->dropped(), 3u);
    // Logged as a count (in one line or, as they arrived between frames, in more).
    one->advance(0.1);
    EXPECT_TRUE(has_line(one->errors, " bozuk ya da yabancı mesaj atıldı"));
    // A foreign sender's long line gets the design's cut to 200 characters.
    std::string cut_line;
    for (int i = 0; i < GameConstants::CHAT_MAX_LENGTH; ++i) cut_line += "ş";
    EXPECT_TRUE(heard(ayse, "Uzun", cut_line));
    EXPECT_TRUE(one->server->players().contains(ayse.id()));
}

TEST_F(Realm, TheBusServerLostAndBackInPlay) {
    auto one = process();
    auto two = process();
    Client& ayse = one->enter("ayse", "Ayse", 0);
    Client& ali = one->enter("ali", "Ali", 0);
    Client& burak = two->enter("burak", "Burak", 0);
    ASSERT_TRUE(until({one.get(), two.get()}, [&] { return count_seen(burak) == 3; }));

    nats.stop();
    ASSERT_TRUE(until({one.get(), two.get()}, [&] {
        return has_line(one->errors, "[Diyar] Mesaj yolu bağlantısı koptu") &&
               has_line(two->errors, "[Diyar] Mesaj yolu bağlantısı koptu");
    }));
    // Play goes on within each process.
    ali.clear();
    one->advance(1.0);
    one->send(ayse, rpc::SubmitChat{"yol yok"});
    one->pump();
    EXPECT_TRUE(heard(ali, "Ayse", "yol yok"));
    EXPECT_TRUE(one->server->players().contains(ayse.id()));

    ASSERT_TRUE(nats.start());
    ASSERT_TRUE(until({one.get(), two.get()}, [&] {
        return one->server->realm_bus()->connected() && two->server->realm_bus()->connected();
    }, 15.0));
    EXPECT_TRUE(has_line(one->info, "[Diyar] Mesaj yolu bağlantısı geri geldi (" + nats.url() + ")"));
    for (const auto* lines : {&one->info, &one->errors, &two->info, &two->errors})
        for (const std::string& l : *lines) EXPECT_EQ(l.find("sifre"), std::string::npos) << l;

    burak.clear();
    // The subscription came back with the link: lines flow again (a line said while the
    // subscription was still being restored may be lost; the next one is not).
    ASSERT_TRUE(until({one.get(), two.get()}, [&] {
        one->advance(1.0);
        one->send(ayse, rpc::SubmitChat{"yine buradayim"});
        one->pump();
        return heard(burak, "Ayse", "yine buradayim");
    }, 15.0));
}

TEST_F(Realm, AProcessStartedWhileTheBusIsDownJoinsItLater) {
    auto one = process();
    Client& ayse = one->enter("ayse", "Ayse", 0);
    nats.stop();

    GameServer::Options o;
    o.nats_url = nats.url();
    ServerHarness two(std::filesystem::path{}, o);
    EXPECT_FALSE(two.server->realm_bus()->connected());
    EXPECT_TRUE(has_line(two.errors, "[Diyar] Mesaj yoluna bağlanılamadı (" + nats.url() + "); yeniden deneniyor"));
    Client& burak = two.enter("burak", "Burak", 0);  // the game does not wait for the bus
    EXPECT_TRUE(two.server->players().contains(burak.id()));

    ASSERT_TRUE(nats.start());
    ASSERT_TRUE(until({one.get(), &two}, [&] {
        return two.server->realm_bus()->connected() && one->server->realm_bus()->connected();
    }, 15.0));
    EXPECT_TRUE(has_line(two.info, "[Diyar] Mesaj yoluna bağlanıldı (" + nats.url() + ")"));
    // Its rosters reach the first process (one sent while that one was still coming back may
    // be lost; the next follows 3 s later), and lines flow again.
    ASSERT_TRUE(until({one.get(), &two}, [&] {
        two.advance(0.5);
        return one->server->online_count() == 2;
    }, 15.0));
    ASSERT_TRUE(until({one.get(), &two}, [&] {
        two.advance(1.0);
        two.send(burak, rpc::SubmitChat{"geldim"});
        two.pump();
        return heard(ayse, "Burak", "geldim");
    }, 15.0));
}

}  // namespace
}  // namespace talvor
