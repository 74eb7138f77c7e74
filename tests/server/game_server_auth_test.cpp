// Authentication and the lobby.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

constexpr int64_t PROTOCOL = GameConstants::PROTOCOL_VERSION;

// The whole string is appended n times, so n counts letters even where a letter takes two bytes:
// repeat("ğ", 16) is 16 characters but 32 bytes, which the length limits in the tables below
// depend on.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Sends one request and returns the newest AuthResult on that connection. A request answered by a
// kick, or dropped, adds no AuthResult, so the tests of those cases send by hand and count the
// answers instead.
rpc::AuthResult auth(ServerHarness& h, Client& c, const std::string& user, const std::string& pw, bool reg = false) {
    h.send(c, rpc::RequestAuth{user, pw, PROTOCOL, reg});
    h.pump();
    return c.last<rpc::AuthResult>();
}

// The half second is added before the request and none after it. The next lobby action on the same
// connection therefore still falls inside the throttle unless the caller advances the clock
// itself, as del() and at() do further down.
rpc::CharactersUpdated create(ServerHarness& h, Client& c, const std::string& name, int64_t race = 0, int64_t cls = 0,
                              int64_t gender = 0) {
    h.advance(0.5);  // clear of the throttle
    h.send(c, rpc::RequestCreateCharacter{name, race, cls, gender});
    h.pump();
    return c.last<rpc::CharactersUpdated>();
}

TEST(GameServerAuth, EveryAuthRefusalGetsItsAnswer) {
    ServerHarness h;
    // Registers the account that the later rows meet as an existing name, a wrong password and a
    // trimmed login. The capital M matters, because the log check at the end expects this spelling
    // although the login used lower case.
    ASSERT_TRUE(h.login("Mevcut", "dogru123").last<rpc::AuthResult>().ok);

    struct Case {
        const char* what;
        std::string user, pw;
        bool reg;
        std::string message;  // empty: success
    } cases[] = {
        {"user too short", "ab", "sifre123", true, "Kullanıcı adı 3-16 karakter olmalı."},
        {"user too long", repeat("a", 17), "sifre123", true, "Kullanıcı adı 3-16 karakter olmalı."},
        {"length counts characters", "ğğ", "sifre123", true, "Kullanıcı adı 3-16 karakter olmalı."},
        {"16 two-byte letters", repeat("ğ", 16), "sifre123", true,
         "Kullanıcı adı yalnızca İngilizce harf, rakam ve _ içerebilir."},
        {"turkish letter", "ayşe", "sifre123", true, "Kullanıcı adı yalnızca İngilizce harf, rakam ve _ içerebilir."},
        {"hyphen", "a-b-c", "sifre123", true, "Kullanıcı adı yalnızca İngilizce harf, rakam ve _ içerebilir."},
        {"inner space", "ali veli", "sifre123", true, "Kullanıcı adı yalnızca İngilizce harf, rakam ve _ içerebilir."},
        {"user checked before password", "a", "x", true, "Kullanıcı adı 3-16 karakter olmalı."},
        {"password too short", "yeni_biri", "12345", true, "Şifre 6-64 karakter olmalı."},
        {"password too long", "yeni_biri", repeat("p", 65), true, "Şifre 6-64 karakter olmalı."},
        {"existing name in other case", "MEVCUT", "sifre123", true, "Bu kullanıcı adı alınmış."},
        {"wrong password", "mevcut", "yanlis12", false, "Kullanıcı adı ya da şifre hatalı."},
        {"password not trimmed", "mevcut", " dogru123", false, "Kullanıcı adı ya da şifre hatalı."},
        {"no such account", "hic_yok", "dogru123", false, "Kullanıcı adı ya da şifre hatalı."},
        {"user name trimmed", "  mevcut\t", "dogru123", false, ""},
        {"six two-byte characters", "sifreli", repeat("ş", 6), true, ""},
    };
    // Each row gets its own connection, so neither the limit of requests per connection nor an
    // earlier success affects the next row. Row order still counts: the log check after the loop
    // takes the second-to-last client, which is the login with the padded "mevcut", so a row added
    // at the end would break it.
    for (const Case& c : cases) {
        Client& cl = h.connect();
        auto r = auth(h, cl, c.user, c.pw, c.reg);
        EXPECT_EQ(r.ok, c.message.empty()) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
        // A refusal must reveal no account name or characters, and must leave the connection
        // pending so that it can try again.
        if (!r.ok) {
            EXPECT_EQ(r.account, "") << c.what;
            EXPECT_TRUE(r.character_list.empty()) << c.what;
            EXPECT_TRUE(h.server->pending().contains(cl.id())) << c.what;
        }
    }
    // The display name stays as first registered, whatever case the login used.
    EXPECT_TRUE(h.logged("[Sunucu] Mevcut hesabına girildi (" + std::to_string(h.clients[h.clients.size() - 2]->id()) +
                         ")"));
}

TEST(GameServerAuth, RegistrationTrimsTheNameAndLogsIt) {
    ServerHarness h;
    Client& c = h.login("  Bosluklu  ");
    auto r = c.last<rpc::AuthResult>();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.account, "Bosluklu");
    EXPECT_TRUE(h.logged("[Sunucu] Yeni hesap: Bosluklu"));
    // The account is found by its lower-case name, while the answer above keeps the spelling it
    // was registered with.
    EXPECT_TRUE(h.server->db->has_account("bosluklu"));
    // Success moves the connection from pending to sessions; it must not be left in both.
    EXPECT_TRUE(h.server->sessions().contains(c.id()));
    EXPECT_FALSE(h.server->pending().contains(c.id()));

    // Once authenticated, further requests on the connection are dropped.
    h.send(c, rpc::RequestAuth{"Bosluklu", "sifre123", PROTOCOL, false});
    h.pump();
    // The single answer counted here is the one from the registration; the second request got no
    // reply, not even a refusal.
    EXPECT_EQ(c.count<rpc::AuthResult>(), 1u);
}

TEST(GameServerAuth, TheNewAccountsFileCarriesItsLoginTimeAtOnce) {
    ServerHarness h;
    Client& c = h.login("Yeni");
    ASSERT_TRUE(c.last<rpc::AuthResult>().ok);

    // Read before any autosave could have written the account again.
    std::ifstream in(h.dir / "accounts" / "yeni.json");
    ASSERT_TRUE(in.good());
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
    // the is_object() check below turns that into an ordinary test failure.
    const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(record.is_object());
    ASSERT_TRUE(record["last_login"].is_string());
    EXPECT_FALSE(record["last_login"].get<std::string>().empty());
    // Equal times mean that the login was stamped before the new account was first written, not
    // added by a later save.
    EXPECT_EQ(record["last_login"], record["created"]);
}

TEST(GameServerAuth, ProtocolMismatchIsKickedAndClosed) {
    ServerHarness h;
    Client& c = h.connect();
    h.send(c, rpc::RequestAuth{"eski", "sifre123", PROTOCOL - 1, true});
    h.pump();
    // The version is refused with a LoginRejected alone. An AuthResult would mean that the name
    // and password had been handled as well.
    EXPECT_EQ(c.count<rpc::AuthResult>(), 0u);
    EXPECT_EQ(c.last<rpc::LoginRejected>().reason, "Sürüm uyumsuz. Lütfen oyunu güncelleyin.");
    EXPECT_FALSE(h.server->pending().contains(c.id()));
    h.advance(0.5);
    h.pump();
    EXPECT_TRUE(c.closed);
}

TEST(GameServerAuth, FiveWrongPasswordsLockTheKeyForSixtySeconds) {
    ServerHarness h;
    h.login("kilit", "dogru123");
    // Opens a new connection for every try, so what builds up is the failure count of the name and
    // not the number of requests on one connection. An empty message means success.
    auto try_login = [&](const std::string& user, const std::string& pw, bool reg = false) {
        Client& c = h.connect();
        return auth(h, c, user, pw, reg).message;
    };
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(try_login("kilit", "yanlis12"), "Kullanıcı adı ya da şifre hatalı.");
        EXPECT_TRUE(h.logged("[Sunucu] Hatalı giriş denemesi: kilit (" + std::to_string(i) + ". deneme)"));
    }
    const std::string locked = "Çok fazla hatalı deneme. Biraz bekleyip tekrar dene.";
    // While the lock lasts even the right password is refused, and other spellings of the name
    // share the same lock.
    EXPECT_EQ(try_login("kilit", "dogru123"), locked);
    EXPECT_EQ(try_login("KILIT", "dogru123", true), locked);  // before the registration branch
    // The tries made during the lock must not prolong it. The one at 59.9 s is refused, yet 0.1 s
    // later, sixty seconds after the lock began, the name is open again.
    h.advance(59.9);
    EXPECT_EQ(try_login("Kilit", "dogru123"), locked);

    h.advance(0.1);  // the lock has run out; the count starts again from zero
    // The first loop already logged a "1. deneme" line; without clearing the log, that old line
    // would satisfy the check below.
    h.info.clear();
    EXPECT_EQ(try_login("kilit", "yanlis12"), "Kullanıcı adı ya da şifre hatalı.");
    EXPECT_TRUE(h.logged("[Sunucu] Hatalı giriş denemesi: kilit (1. deneme)"));
    // Together with the try above this makes four failures, one short of the lock, so the right
    // password that follows is still accepted.
    for (int i = 2; i <= 4; ++i) try_login("kilit", "yanlis12");
    EXPECT_EQ(try_login("kilit", "dogru123"), "");  // success removes the entry
    h.info.clear();
    try_login("kilit", "yanlis12");
    EXPECT_TRUE(h.logged("[Sunucu] Hatalı giriş denemesi: kilit (1. deneme)"));
}

TEST(GameServerAuth, SixthRequestOnOneConnectionIsKickedEvenWithTheRightPassword) {
    ServerHarness h;
    h.login("israrci", "dogru123");
    Client& c = h.connect();
    // These five use up the connection's allowance under another name, so the refusal of the sixth
    // cannot come from a lock on "israrci".
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(auth(h, c, "x", "dogru123").ok);
    h.send(c, rpc::RequestAuth{"israrci", "dogru123", PROTOCOL, false});
    h.pump();
    // The count stays at five because the sixth request is answered by LoginRejected, before its
    // correct password can open a session.
    EXPECT_EQ(c.count<rpc::AuthResult>(), 5u);
    EXPECT_EQ(c.last<rpc::LoginRejected>().reason, "Çok fazla deneme.");
    EXPECT_FALSE(h.server->pending().contains(c.id()));
    EXPECT_FALSE(h.server->sessions().contains(c.id()));
    h.advance(0.5);
    h.pump();
    EXPECT_TRUE(c.closed);
}

TEST(GameServerAuth, NewestLoginWinsAndTheOldCharacterLeavesTheWorld) {
    ServerHarness h;
    Client& old = h.enter("Deniz", "Kaptan", 0);
    Client& viewer = h.enter("ece", "Balikci", 0);
    auto& p = h.player(old);
    h.advance(1.0);  // a tick: the viewer, fresh, sees its neighbour at the spawn point
    ASSERT_TRUE(h.player(viewer).visible.contains_id(old.id()));
    // Moves the character off its spawn point, so that the stored x checked later can be told
    // apart from the starting one.
    h.send(old, rpc::SubmitState{Vec3f{p.pos().x + 1.0f, p.pos().y, p.pos().z}, 0.75});
    h.pump();
    // Position and id are copied now, because the login below removes the old player from the
    // world and p must not be used after that. The position is the one the server holds, not the
    // one the client sent.
    const Vec3f left_at = p.pos();
    const int64_t char_id = p.char_id;
    // Drops what the viewer has received so far, so the exact list of system lines below holds
    // only the departure.
    viewer.clear();

    // The third argument asks for a login instead of a registration. "DENIZ" reaches the account
    // registered as "Deniz", whose old connection is then pushed out.
    Client& fresh = h.login("DENIZ", "sifre123", false);
    EXPECT_EQ(old.last<rpc::LoginRejected>().reason, "Hesabına başka bir cihazdan giriş yapıldı.");
    EXPECT_FALSE(h.server->players().contains(old.id()));
    EXPECT_FALSE(h.server->sessions().contains(old.id()));
    EXPECT_EQ(viewer.last<rpc::DespawnPlayer>().id, old.id());
    EXPECT_EQ(viewer.system_lines(), (std::vector<std::string>{"Kaptan oyundan ayrıldı."}));
    // Being replaced must save the character as a normal departure does, with its last position
    // and a last_seen time.
    auto rec = h.server->db->character_record(char_id);
    EXPECT_FLOAT_EQ(rec.value("x", 0.0f), left_at.x);
    EXPECT_NE(rec.value("last_seen", std::string()), "");

    auto r = fresh.last<rpc::AuthResult>();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.account, "Deniz");
    ASSERT_EQ(r.character_list.size(), 1u);
    EXPECT_EQ(r.character_list[0].name, "Kaptan");
    EXPECT_EQ(h.server->sessions().size(), 2u);  // fresh and the viewer

    h.advance(0.5);
    h.pump();
    EXPECT_TRUE(old.closed);
    EXPECT_FALSE(fresh.closed);
}

TEST(GameServerAuth, LobbyThrottleCountsFromTheLastAcceptedAction) {
    ServerHarness h;
    Client& c = h.login("hizli");
    EXPECT_EQ(create(h, c, "Birinci").message, "Birinci oluşturuldu.");
    // Sends directly instead of through create(), whose added half second would step over the
    // throttle under test.
    auto at = [&](double seconds_after_previous, const std::string& name) {
        h.advance(seconds_after_previous);
        h.send(c, rpc::RequestCreateCharacter{name, 0, 0, 0});
        h.pump();
        return c.last<rpc::CharactersUpdated>();
    };
    auto r = at(0.1, "Ikinci");  // 100 ms after the accepted one
    EXPECT_EQ(r.message, "Biraz yavaş, tekrar dene.");
    // A throttled request still returns the current list, and its first id is used for the
    // deletion and the entry below.
    EXPECT_EQ(r.character_list.size(), 1u);
    EXPECT_EQ(at(0.25, "Ikinci").message, "Biraz yavaş, tekrar dene.");  // 350 ms
    // Refused tries do not restart the wait. This one comes only 100 ms after the last refusal but
    // 450 ms after the last accepted action, and it passes.
    EXPECT_EQ(at(0.1, "Ikinci").message, "Ikinci oluşturuldu.");          // 450 ms
    // Deletion shares the throttle; entering the world does not.
    h.send(c, rpc::RequestDeleteCharacter{r.character_list[0].id, "Birinci"});
    h.pump();
    EXPECT_EQ(c.last<rpc::CharactersUpdated>().message, "Biraz yavaş, tekrar dene.");
    h.send(c, rpc::RequestEnterWorld{r.character_list[0].id});
    h.pump();
    EXPECT_EQ(c.last<rpc::LoginAccepted>().player_name, "Birinci");
}

// No action has passed the throttle yet: the first one passes even right after start.
TEST(GameServerAuth, FirstLobbyActionPassesRightAfterTheClockStarts) {
    ServerHarness h({}, {}, 0.0);
    Client& c = h.login("erkenci");
    // Sent by hand, since create() would first move the clock on by half a second and the start-up
    // case would be lost.
    h.send(c, rpc::RequestCreateCharacter{"Erkenci", 0, 0, 0});
    h.pump();
    // Guards the premise: if the clock were already past the cooldown, the success below would
    // prove nothing about a first action.
    EXPECT_LT(h.clock.now_ms(), GameServer::LOBBY_ACTION_COOLDOWN_MS);
    EXPECT_EQ(c.last<rpc::CharactersUpdated>().message, "Erkenci oluşturuldu.");
}

TEST(GameServerAuth, CharacterCreationRefusals) {
    ServerHarness h;
    Client& other = h.login("baskasi");
    // Takes the name under a different account, so the "YILMAZ" rows show that character names are
    // unique across accounts and regardless of case.
    ASSERT_EQ(create(h, other, "Yilmaz").message, "Yilmaz oluşturuldu.");
    Client& c = h.login("yaratici");

    struct Case {
        const char* what;
        std::string name;
        int64_t race, cls, gender;
        std::string message;
        size_t list_size;
    } cases[] = {
        {"too short", "ab", 0, 0, 0, "Karakter adı 3-16 karakter olmalı.", 0},
        {"two-byte letters count once", "ğü", 0, 0, 0, "Karakter adı 3-16 karakter olmalı.", 0},
        {"too long", repeat("ç", 17), 0, 0, 0, "Karakter adı 3-16 karakter olmalı.", 0},
        {"circumflex", "Kâmil", 0, 0, 0, "Karakter adı yalnızca harf, rakam ve _ içerebilir.", 0},
        {"inner space", "Ali Veli", 0, 0, 0, "Karakter adı yalnızca harf, rakam ve _ içerebilir.", 0},
        {"hyphen", "Ali-Veli", 0, 0, 0, "Karakter adı yalnızca harf, rakam ve _ içerebilir.", 0},
        {"taken by another account in other case", "YILMAZ", 0, 0, 0, "Bu karakter adı alınmış.", 0},
        {"name tested before the choice", "yilmaz", 9, 0, 0, "Bu karakter adı alınmış.", 0},
        {"race", "Irksiz", 2, 0, 0, "Geçersiz seçim.", 0},
        {"class", "Sinifsiz", 0, 4, 0, "Geçersiz seçim.", 0},
        {"gender", "Cinsiyetsiz", 0, 0, -1, "Geçersiz seçim.", 0},
        {"turkish letters, trimmed", "  Ağaçİğ  ", 1, 3, 1, "Ağaçİğ oluşturuldu.", 1},
        {"all twelve letters", "ğüşöçıİĞÜŞÖÇ", 0, 1, 0, "ğüşöçıİĞÜŞÖÇ oluşturuldu.", 2},
        {"third", "Ucuncu", 0, 2, 0, "Ucuncu oluşturuldu.", 3},
        {"fourth", "Dorduncu", 1, 0, 1, "Dorduncu oluşturuldu.", 4},
        {"fifth", "Besinci", 0, 0, 0, "En fazla 4 karakter oluşturabilirsin.", 4},
    };
    // The rows share one connection and build on each other: four successes fill the list from 1
    // to 4, and only then can "Besinci", a valid name, be refused for the limit. Moving or
    // removing a successful row changes the sizes expected after it.
    for (const Case& k : cases) {
        auto r = create(h, c, k.name, k.race, k.cls, k.gender);
        EXPECT_EQ(r.message, k.message) << k.what;
        // Refusals carry the list too, so its size also shows that a refused row created nothing.
        EXPECT_EQ(r.character_list.size(), k.list_size) << k.what;
    }
    EXPECT_TRUE(h.logged("[Sunucu] yaratici karakter oluşturdu: Ağaçİğ (" +
                         std::string(GameData::race_name(1)) + " " + std::string(GameData::class_name_of(3)) + ")"));
}

TEST(GameServerAuth, DeletingAndEnteringNeedAnOwnedCharacter) {
    ServerHarness h;
    Client& other = h.login("sahip");
    // at(0) throws if the creation failed and the list is empty, which stops the test before it
    // goes on with a meaningless id.
    const int64_t foreign = create(h, other, "Yabanci").character_list.at(0).id;
    Client& c = h.login("silen");
    const int64_t mine = create(h, c, "Silinecek").character_list.at(0).id;

    // Creation and deletion share one throttle, so each call waits half a second first; otherwise
    // the answer would be the throttle's and not the one under test.
    auto del = [&](int64_t id, const std::string& confirm) {
        h.advance(0.5);
        h.send(c, rpc::RequestDeleteCharacter{id, confirm});
        h.pump();
        return c.last<rpc::CharactersUpdated>();
    };
    // The confirmation name is right here, so ownership alone causes the refusal. The answer is
    // the same as for a character that no longer exists, as the last check of this test shows.
    EXPECT_EQ(del(foreign, "Yabanci").message, "Karakter bulunamadı.");
    EXPECT_TRUE(h.server->db->is_name_taken("Yabanci"));
    EXPECT_EQ(del(mine, "Silinmeyecek").message, "Silmek için karakterin adını doğru yaz.");

    // Needs no wait after the deletion, because entering is not throttled. A refused entry is
    // answered with CharactersUpdated and leaves the connection in the lobby.
    h.send(c, rpc::RequestEnterWorld{foreign});
    h.pump();
    EXPECT_EQ(c.last<rpc::CharactersUpdated>().message, "Karakter bulunamadı.");
    EXPECT_FALSE(h.server->players().contains(c.id()));

    // The confirmation is trimmed and compared without regard to case, while the answer uses the
    // stored spelling.
    auto r = del(mine, "  SILINECEK ");
    EXPECT_EQ(r.message, "Silinecek silindi.");
    EXPECT_TRUE(r.character_list.empty());
    EXPECT_TRUE(h.logged("[Sunucu] silen karakter sildi: Silinecek"));
    EXPECT_EQ(del(mine, "Silinecek").message, "Karakter bulunamadı.");
}

TEST(GameServerAuth, EnteringTheWorldAnswersInOrderAndOnlyOnce) {
    ServerHarness h;
    Client& c = h.login("giren");
    const auto list = create(h, c, "Giren", 1, 2, 1).character_list;
    // Forgets the answers from the lobby, so the names compared below are exactly those caused by
    // entering, in order of arrival.
    c.clear();
    h.send(c, rpc::RequestEnterWorld{list.at(0).id});
    h.pump();
    EXPECT_EQ(c.names, (std::vector<std::string>{"login_accepted", "receive_online_count", "receive_layer",
                                                 "receive_chat"}));
    auto acc = c.last<rpc::LoginAccepted>();
    EXPECT_EQ(acc.player_name, "Giren");
    // The arguments follow the creation above: race 1 selects the spawn point, and race 1, class 2
    // and gender 1 make up the look.
    EXPECT_EQ(acc.pos, GameData::spawn_point(1));
    EXPECT_EQ(acc.look, GameData::pack_look(1, 2, 1));
    // The count already includes the player who is entering.
    EXPECT_EQ(c.last<rpc::ReceiveOnlineCount>().count, 1);
    EXPECT_EQ(c.last<rpc::ReceiveLayer>().layer, 1);
    EXPECT_EQ(c.last<rpc::ReceiveLayer>().population, 1);
    EXPECT_EQ(c.system_lines(), (std::vector<std::string>{"Giren oyuna katıldı."}));
    EXPECT_TRUE(h.logged("[Sunucu] Giren giriş yaptı (" + std::string(GameData::race_name(1)) + " " +
                         std::string(GameData::class_name_of(2)) + ", katman 1, 1 çevrimiçi)"));

    auto& p = h.player(c);
    EXPECT_EQ(p.move_budget, GameConstants::MOVE_SPEED);
    EXPECT_TRUE(p.fresh);

    // A second entry, and lobby requests, from a connection in the world are dropped.
    c.clear();
    // Steps clear of the lobby throttle, so the silence expected below comes from being in the
    // world and not from a request sent too soon.
    h.advance(0.5);
    h.send(c, rpc::RequestEnterWorld{list.at(0).id});
    h.send(c, rpc::RequestCreateCharacter{"Baska", 0, 0, 0});
    h.pump();
    EXPECT_TRUE(c.names.empty());
}

}  // namespace
}  // namespace talvor
