// Chat lines and commands.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_harness.h"
#include "shared/chat_commands.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;
using Names = std::vector<std::string>;

// Taken from the shared function, so the expected answers follow the help text when it changes.
const std::string HELP = chat_command_help();

// Each test gets its own server harness, whose clock moves only when told to. Cool-downs can
// therefore be checked to the millisecond without waiting.
class Chat : public ::testing::Test {
protected:
    Client& add(const std::string& name, int race = 0) {
        std::string user = name;
        // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
        // of non-ASCII letters can have.
        for (char& ch : user) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        Client& c = h.enter(user, name, race);
        return c;
    }
    // Sends a line at once, without moving the clock.
    void say(Client& c, const std::string& text) {
        h.send(c, rpc::SubmitChat{text});
        h.pump();
    }
    // Sends a line clear of the previous one's cool-down.
    void later(Client& c, const std::string& text) {
        // Longer than the 500 ms cool-down that CoolDownStartsWithEveryLineThatPassesIt measures.
        h.advance(0.6);
        say(c, text);
    }
    void at_ms(int64_t ms) {
        // Moves to an absolute time by advancing the difference, so the target must not lie in the
        // past. With the clock at 2,000,400 us, a target of 2400 ms advances 399,600 us and lands
        // exactly on the millisecond.
        h.clock.advance_us(ms * 1000 - h.clock.now_us());
        h.loop.step(0.0);
    }
    static std::vector<std::pair<std::string, std::string>> heard(const Client& c) {
        std::vector<std::pair<std::string, std::string>> out;
        // Answers from the server arrive as the same call, so they are listed here along with
        // players' lines.
        for (const auto& m : c.all<rpc::ReceiveChat>()) out.emplace_back(m.from_name, m.text);
        return out;
    }
    static void clear(std::initializer_list<Client*> cs) {
        for (Client* c : cs) c->clear();
    }

    ServerHarness h;
};

TEST_F(Chat, LinesReachTheWholeRaceAcrossLayers) {
    Client& a = add("Ayse");
    Client& enemy = add("Ejder", 1);  // same layer, other race
    // Filling layer 1 to its cap pushes the next player into another layer. The crowd is then
    // removed, and the asserts below make sure the layers really differ.
    auto crowd = h.fill_layer(1, GameConstants::LAYER_SOLO_CAP);
    Client& far = add("Uzakta");
    h.remove(crowd);
    ASSERT_EQ(h.player(enemy).layer, h.player(a).layer);
    ASSERT_NE(h.player(far).layer, h.player(a).layer);
    // Logged in but without a character in the world.
    Client& lobby = h.login("bekleyen");
    clear({&a, &enemy, &far, &lobby});

    later(a, "  merhaba  ");
    using Line = std::pair<std::string, std::string>;
    EXPECT_EQ(heard(a), (std::vector<Line>{{"Ayse", "merhaba"}}));
    EXPECT_EQ(heard(far), (std::vector<Line>{{"Ayse", "merhaba"}}));
    EXPECT_TRUE(heard(enemy).empty());

    // Only players in the world may chat.
    h.send(lobby, rpc::SubmitChat{"selam"});
    h.pump();
    EXPECT_TRUE(lobby.calls.empty());
    EXPECT_EQ(heard(a).size(), 1u);

    // Cut to 200 characters after trimming, counting characters rather than bytes.
    std::string long_line;
    for (int i = 0; i < 250; ++i) long_line += "ş";
    // 200 of these letters are 400 bytes, so a cut by bytes would leave only 100. The leading
    // spaces show that trimming comes first; otherwise 197 letters would remain.
    later(a, "   " + long_line);
    std::string first_200;
    for (int i = 0; i < 200; ++i) first_200 += "ş";
    EXPECT_EQ(heard(far).back().second, first_200);
}

TEST_F(Chat, CoolDownStartsWithEveryLineThatPassesIt) {
    Client& a = add("Ayse");
    Client& b = add("Burak");
    h.advance(1.0);
    clear({&a, &b});
    const int64_t t = h.clock.now_ms();

    say(a, "bir");
    at_ms(t + 400);
    say(a, "iki");  // too soon: dropped, nobody told
    // Exactly 500 ms after the first line is enough. It also shows that the dropped line at 400
    // did not restart the wait.
    at_ms(t + 500);
    say(a, "üç");
    EXPECT_EQ(heard(b), (std::vector<std::pair<std::string, std::string>>{{"Ayse", "bir"}, {"Ayse", "üç"}}));
    EXPECT_EQ(heard(a).size(), 2u);

    // An empty line and a command start the cool-down too.
    clear({&a, &b});
    // The blank line passes at 1000 and blocks the one at 1200. The command passes at 1700 and in
    // turn blocks the line at 2000, only 300 ms later.
    at_ms(t + 1000);
    say(a, "    ");
    at_ms(t + 1200);
    say(a, "dört");
    at_ms(t + 1700);
    say(a, "/pos");
    at_ms(t + 2000);
    say(a, "beş");
    EXPECT_TRUE(heard(b).empty());
    EXPECT_EQ(heard(a).size(), 1u);  // the answer to /pos only
}

TEST_F(Chat, CommandsAnswerTheSenderAlone) {
    Client& a = add("Ayse");
    Client& e = add("Ejder", 1);
    // 1.25 lies exactly halfway between two tenths in binary and is expected as 1.2, not 1.3.
    h.server->place_for_test(a.id(), Vec3f{1.25f, 0.0f, -2.34f});
    clear({&a, &e});

    // The table covers aliases, upper case, both spellings with dotted and dotless i, and extra
    // words that are ignored. "/whoami" must not pass for "/who" just because it begins the same
    // way.
    struct Case {
        const char* line;
        std::string answer;
    } cases[] = {
        {"/who", "Çevrimiçi (2): Ayse (Elvan) [K1], Ejder (Ejderan) [K1]"},
        {"/KIM", "Çevrimiçi (2): Ayse (Elvan) [K1], Ejder (Ejderan) [K1]"},
        {"/pos", "Konum: 1.2, 0.0, -2.3"},
        {"/Katman", "Katman 1: 2/80 kişi. Toplam 1 katman."},
        {"/layer extra words", "Katman 1: 2/80 kişi. Toplam 1 katman."},
        {"/", HELP},
        {"/dans", HELP},
        {"/whoami", HELP},
        {"/ayril", "Bir partide değilsin."},
        {"/AYRIL", "Bir partide değilsin."},
        {"/ayrıl", "Bir partide değilsin."},
        {"/davet", "Kullanım: /davet <isim>"},
        {"/davet  Ejder", "Kullanım: /davet <isim>"},  // two spaces: empty argument
        {"/invite Hayalet Ejder", "Oyuncu bulunamadı: Hayalet"},
        {"/kabul", "Geçerli bir parti daveti yok."},
        {"/at Ejder", "Yalnızca parti lideri birini çıkarabilir."},
        {"/kick", "Yalnızca parti lideri birini çıkarabilir."},
    };
    for (const Case& k : cases) {
        a.clear();
        e.clear();
        later(a, k.line);
        EXPECT_EQ(a.system_lines(), Names{k.answer}) << k.line;
        // Together with the line above, this rules out the command text being echoed next to its
        // answer.
        EXPECT_EQ(a.count<rpc::ReceiveChat>(), 1u) << k.line;
        EXPECT_EQ(e.count<rpc::ReceiveChat>(), 0u) << k.line;  // never shown to anybody else
    }
    // "/ret" has nothing to decline and answers nothing.
    a.clear();
    later(a, "/ret");
    EXPECT_TRUE(a.calls.empty());
    EXPECT_TRUE(e.calls.empty());
}

TEST_F(Chat, PositionNeverShowsANegativeZero) {
    Client& a = add("Ayse");
    // The sign goes only when the rounded value is zero: -0.03 becomes 0.0, while -0.06 rounds to
    // -0.1 and keeps it.
    const struct {
        Vec3f pos;
        const char* answer;
    } cases[] = {
        {{4.4f, -0.03f, 41.6f}, "Konum: 4.4, 0.0, 41.6"},
        {{-0.049f, -0.0f, 0.049f}, "Konum: 0.0, 0.0, 0.0"},
        {{-0.06f, -12.34f, -0.0001f}, "Konum: -0.1, -12.3, 0.0"},
    };
    for (const auto& k : cases) {
        h.server->place_for_test(a.id(), k.pos);
        a.clear();
        later(a, "/pos");
        EXPECT_EQ(a.system_lines(), Names{k.answer});
    }
}

TEST_F(Chat, PartyCommandsReachThePartyRequests) {
    Client& a = add("Ayse");
    Client& b = add("Burak");
    Client& c = add("Cem");
    clear({&a, &b, &c});
    // The name is given in lower case and still finds Burak.
    later(a, "/davet burak cem");  // the first name only
    EXPECT_EQ(a.system_lines(), Names{"Burak partiye davet edildi."});
    EXPECT_EQ(b.last<rpc::ReceivePartyInvite>().from_name, "Ayse");
    EXPECT_EQ(c.count<rpc::ReceivePartyInvite>(), 0u);
    later(b, "/KABUL");
    EXPECT_EQ(a.last<rpc::ReceiveParty>().members, (Names{"Ayse", "Burak"}));
    later(a, "/invite Cem");
    later(c, "/ret");
    EXPECT_EQ(a.system_lines().back(), "Cem parti davetini reddetti.");
    // Cem declined, so removing Burak leaves the leader alone and the party dissolves; that is why
    // both party pointers are null below.
    later(a, "/at burak");
    EXPECT_EQ(b.system_lines().back(), "Partiden çıkarıldın.");
    EXPECT_EQ(a.system_lines().back(), "Parti dağıldı.");
    EXPECT_EQ(h.player(a).party, nullptr);
    EXPECT_EQ(h.player(b).party, nullptr);

    // The party request's own cool-down still applies behind the chat's.
    clear({&a});
    // The first invitation as a party request of its own, so that no chat cool-down starts.
    h.advance(0.6);
    h.send(a, rpc::RequestParty{"invite", "Burak"});
    h.pump();
    // The last chat line is 700 ms old by now, so the chat lets this one through. The party
    // request before it is only 100 ms old, so the second invitation is dropped and just the first
    // is answered.
    at_ms(h.clock.now_ms() + 100);
    say(a, "/davet Cem");
    EXPECT_EQ(a.system_lines(), Names{"Burak partiye davet edildi."});
}

TEST_F(Chat, LayerCommandReportsTheSendersLayer) {
    Client& a = add("Ayse");
    h.fill_layer(1, GameConstants::LAYER_SOLO_CAP);
    Client& b = add("Burak");
    ASSERT_EQ(h.player(b).layer, 2);
    // The number is the layer's total with Burak included, which is why the answer reads 12 and
    // not 13.
    h.fill_layer(2, 12);
    h.fill_layer(3, 4);
    b.clear();
    later(b, "/katman");
    EXPECT_EQ(b.system_lines(), Names{"Katman 2: 12/80 kişi. Toplam 3 katman."});
    (void)a;
}

// A full server's list does not fit in one call; it continues on further lines rather than
// being lost.
TEST_F(Chat, WhoOnACrowdedServerSpansSeveralLines) {
    Client& a = add("Ayse");
    // Each name has 14 two-byte letters, so 300 of them take at least 8400 bytes before race and
    // layer are added. Eighty go to each layer, which puts number 299 in layer 4.
    for (int i = 0; i < 300; ++i) {
        // No connection: sends to it go nowhere.
        h.server->admit_for_test(1000 + i, {"Şöğüçıİğüşöçıİ" + std::to_string(i), 0, 0, 0, {}, 0.0, 1 + i / 80});
    }
    a.clear();
    later(a, "/who");
    const Names lines = a.system_lines();
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), rpc::TEXT_MAX_BYTES);
        // Lines break between entries and drop the separator there, so joining them with ", " must
        // give back the whole list.
        joined += joined.empty() ? l : ", " + l;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The count is the 300 admitted players plus Ayse.
    EXPECT_EQ(joined.rfind("Çevrimiçi (301): Ayse (Elvan) [K1], Şöğüçıİğüşöçıİ0 (Elvan) [K1], ", 0), 0u);
    EXPECT_NE(joined.find(", Şöğüçıİğüşöçıİ299 (Elvan) [K4]"), std::string::npos);
    // A doubled separator would mean that a line had kept its own at the break, or that an entry
    // was empty.
    EXPECT_EQ(joined.find(", , "), std::string::npos);
}

}  // namespace
}  // namespace talvor
