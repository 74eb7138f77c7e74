// The login screen's logic against a real GameServer on the in-memory network: presses,
// length checks, addresses, refusals, the automatic login and the settings it writes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "screen_fixture.h"
#include "ui/client_settings.h"

namespace talvor::screens_test {
namespace {

// Helpers on top of the fixture. Screens made here share its context, config, session and settings
// directory, so a second make() in one test acts like a restarted client that finds what the first
// one stored.
class LoginScreenTest : public ScreenFixture {
protected:
    // start() runs before the screen is returned, so tests set the address, the automatic login
    // pair and touch_controls before calling this.
    std::unique_ptr<LoginScreen> make(bool start = true) {
        auto s = std::make_unique<LoginScreen>(context, login_options());
        if (start) s->start();
        return s;
    }
    // Writes the raw text into both fields without trimming it or submitting anything, so leading
    // and trailing spaces reach the screen's own handling.
    void fill(LoginScreen& s, const std::string& name, const std::string& password) {
        s.name_field().text = name;
        s.password_field().text = password;
    }
    // A missing file reads as an empty string, in which no password would be found either. The
    // test therefore checks the stored name first, which proves that the file was written.
    std::string file_text() {
        std::ifstream in(dir / "client.cfg");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(LoginScreenTest, RegisterThenLogInAgainWithTheRememberedName) {
    config.address = "127.0.0.1";
    auto screen = make();
    EXPECT_EQ(screen->subtitle(), "Sürüm " + Config::game_version());
    EXPECT_EQ(screen->status(), "");
    EXPECT_EQ(screen->focus(), LoginScreen::Focus::NAME);
    // The spaces around the name are dropped before it is sent and stored: "  Ayse_1 " becomes
    // "Ayse_1".
    fill(*screen, "  Ayse_1 ", "gizli-123");
    screen->on_connect_pressed(true);
    EXPECT_TRUE(screen->busy());
    EXPECT_EQ(screen->status(), "Hesap açılıyor...");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].host, "127.0.0.1");
    EXPECT_EQ(connects[0].port, config.port);
    EXPECT_EQ(connects[0].username, "Ayse_1");
    EXPECT_TRUE(connects[0].register_);
    // A second press while busy is ignored.
    screen->on_connect_pressed(false);
    EXPECT_EQ(connects.size(), 1u);
    pump(10);
    ASSERT_EQ(auths.size(), 1u);
    // Stored as the attempt started; the password is in no file.
    EXPECT_EQ(ClientSettings(dir / "client.cfg").get("login", "username"), "Ayse_1");
    EXPECT_EQ(file_text().find("gizli-123"), std::string::npos);

    // The session is shared by both screens, so it is closed before the second one tries to log
    // in.
    session.close();
    auto again = make();
    EXPECT_EQ(again->name_field().text, "Ayse_1");
    // With a remembered name only the password is left to type, so the focus starts there instead
    // of on the name.
    EXPECT_EQ(again->focus(), LoginScreen::Focus::PASSWORD);
    again->password_field().text = "gizli-123";
    again->on_password_submitted();
    EXPECT_EQ(again->status(), "Giriş yapılıyor...");
    pump(10);
    EXPECT_EQ(auths.size(), 2u);
}

// The first registration creates the account the cases rely on: "ayse" is then taken for a new
// registration, and has a known password for the wrong one to miss.
TEST_F(LoginScreenTest, RefusalsShowTheServersTextAndEndTheBusyState) {
    config.address = "127.0.0.1";
    auto screen = make();
    fill(*screen, "ayse", "gizli-123");
    screen->on_connect_pressed(true);
    pump(10);
    session.close();
    pump();

    struct Case {
        std::string name, password;
        bool register_;
        std::string status;
    };
    // "ay se" has five characters and its space is inside, so trimming and the length check let it
    // through and the refusal is about its characters.
    const std::vector<Case> cases = {
        {"ayse", "gizli-123", true, "Bu kullanıcı adı alınmış."},
        {"ayse", "yanlis-sifre", false, "Kullanıcı adı ya da şifre hatalı."},
        {"ay se", "gizli-123", true, "Kullanıcı adı yalnızca İngilizce harf, rakam ve _ içerebilir."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.password);
        auto s = make();
        fill(*s, c.name, c.password);
        s->on_connect_pressed(c.register_);
        pump(10);
        EXPECT_EQ(s->status(), c.status);
        EXPECT_FALSE(s->busy());
        // Each case needs a session that is free again, since the next screen connects through the
        // same one.
        session.close();
        pump();
    }
}

TEST_F(LoginScreenTest, LengthChecksStopBeforeAnythingIsSent) {
    struct Case {
        std::string name, password, status;
    };
    // Each row fails one check. "  ab  " has six characters but two once trimmed. "ğüş" just
    // reaches three, so the message is about its five-character password. Spaces in a password
    // count, and five are one too few.
    const std::vector<Case> cases = {
        {"  ab  ", "gizli-123", "Kullanıcı adı en az 3 karakter olmalı."},
        {"ğüş", "12345", "Şifre en az 6 karakter olmalı."},
        {"abc", "     ", "Şifre en az 6 karakter olmalı."},
    };
    // One screen serves all rows, so a failed check must also leave it ready for the next press.
    auto screen = make();
    for (const Case& c : cases) {
        fill(*screen, c.name, c.password);
        screen->on_connect_pressed(false);
        EXPECT_EQ(screen->status(), c.status) << c.name;
        EXPECT_FALSE(screen->busy());
    }
    EXPECT_TRUE(connects.empty());
    // Six spaces pass this screen's test (the server judges the password).
    fill(*screen, "abc", "      ");
    screen->on_connect_pressed(false);
    EXPECT_EQ(connects.size(), 1u);
}

TEST_F(LoginScreenTest, AddressesAreSplitIntoHostAndPort) {
    struct Case {
        std::string address;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20:7000", "192.168.1.20", 7000},
        {":7001", Config::DEFAULT_ADDRESS, 7001},
        {"10.0.0.1:7002:9", "10.0.0.1", 7002},
        {"10.0.0.1:x", "10.0.0.1", 0},
        {"ws://127.0.0.1:8080/oyun", "ws://127.0.0.1:8080/oyun", 7777},
        {"wss://203.0.113.5:8080", "wss://203.0.113.5:8080", 7777},
    };
    // Opening fails for each attempt, but the fixture still records the host and port it was asked
    // for.
    refuse_connect = true;
    for (const Case& c : cases) {
        config = Config({"--address=" + c.address}, Config::Platform{}, [](const std::string&) { return std::nullopt; });
        config.DIRECTORY_URL = "http://127.0.0.1:9/adres";  // --address switches it off anyway
        auto s = make();
        fill(*s, "ayse", "gizli-123");
        s->on_connect_pressed(false);
        ASSERT_FALSE(connects.empty());
        // The list grows over the cases, so back() is the attempt just made.
        EXPECT_EQ(connects.back().host, c.host) << c.address;
        EXPECT_EQ(connects.back().port, c.port) << c.address;
        // A connection that cannot be opened is a login failure with the platform's text.
        EXPECT_TRUE(s->status().starts_with("Bağlantı hatası: ")) << s->status();
        EXPECT_FALSE(s->busy());
    }
    // Nothing is stored for an attempt that never started.
    EXPECT_EQ(ClientSettings(dir / "client.cfg").get("login", "username"), "");
}

TEST_F(LoginScreenTest, AutomaticLoginRegistersThenLogsInWhenTheNameIsTaken) {
    config.address = "127.0.0.1";
    config.autologin_name = "Bot_7";
    config.autologin_password = "oto-sifre-123";
    {
        auto first = make();
        EXPECT_EQ(first->name_field().text, "Bot_7");
        EXPECT_TRUE(connects.empty());  // at the end of the frame, not inside start()
        pump(10);
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_TRUE(connects[0].register_);
        ASSERT_EQ(auths.size(), 1u);
    }
    session.close();
    pump();
    auto second = make();
    // Twenty frames leave room for two exchanges: the registration that is refused and the login
    // that follows it.
    pump(20);
    // The count covers both screens: entry 0 is the first registration, entry 1 the refused one,
    // entry 2 the login.
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_TRUE(connects[1].register_);
    EXPECT_FALSE(connects[2].register_);
    EXPECT_EQ(connects[2].password, "oto-sifre-123");
    EXPECT_EQ(auths.size(), 2u);
    // The automatic login stores no user name.
    EXPECT_FALSE(std::filesystem::exists(dir / "client.cfg"));
}

TEST_F(LoginScreenTest, TouchControlsFocusNoFieldAndTheUpdateButtonOpensOnlyWebPages) {
    context.touch_controls = true;
    auto screen = make();
    EXPECT_EQ(screen->focus(), LoginScreen::Focus::NONE);
    screen->on_name_submitted();
    EXPECT_EQ(screen->focus(), LoginScreen::Focus::NONE);
    EXPECT_FALSE(screen->update_button_visible());
    // The handler works although the button is hidden. This first press opens the https address;
    // the file: and javascript: ones below must add nothing to the list.
    screen->on_update_pressed();
    config.DOWNLOAD_URL = "file:///etc/passwd";
    screen->on_update_pressed();
    config.DOWNLOAD_URL = "javascript:alert(1)";
    screen->on_update_pressed();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://indir.example/indir"}));
}

}  // namespace
}  // namespace talvor::screens_test
