// The login screen's directory lookup against the real directory service on 127.0.0.1: every
// row of the completion table, the retry 1 s later (on the manual clock), the fallback rule and
// the log line.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "screen_fixture.h"
#include "support/service_process.h"
#include "ui/client_settings.h"

namespace talvor::screens_test {
namespace {

// talvor-directory-service as a child process on an ephemeral loopback port.
class DirectoryProcess {
public:
    // The arguments go through command() first, so the child is launched with the binary's path
    // and a port request in front of whatever the test asked for.
    explicit DirectoryProcess(std::vector<std::string> args) : _process(command(std::move(args))) {}
    bool ok() const { return _process.ok(); }
    std::string url() const { return _process.url() + "/adres"; }

    // What the service saw.
    nlohmann::json control() const {
        // Parsing with exceptions turned off gives a discarded value for a missing or malformed
        // body, so a failed request shows up as a failed expectation and does not throw out of the
        // test.
        return nlohmann::json::parse(test::blocking_request("GET", _process.url() + "/control").body, nullptr, false);
    }
    // Returns -1 when the service gave no JSON object or no count, which no exact expectation here
    // matches. Reading /control does not add to the count: a test that reads it twice still
    // expects 1.
    int requests() const {
        const auto c = control();
        return c.is_object() ? c.value("requests", -1) : -1;
    }

private:
    // Static because it runs in the constructor's initialiser list, before _process exists. Port 0
    // lets the system choose a free port, which is why url() has to ask the process for the
    // address.
    static std::vector<std::string> command(std::vector<std::string> args) {
        std::vector<std::string> out = {TALVOR_TEST_BINARY_DIR "/talvor-directory-service", "--port", "0"};
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }

    test::ServiceProcess _process;
};

// A loopback port where nothing listens.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then writes
    // the choice back into the same struct. listen() is not called, and the socket is closed
    // before the number is returned.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Steps for one lookup: make() starts it, settle() runs the loop until the current request ends,
// and wait_retry() moves on to the second request. A lookup that fails twice therefore needs
// settle, wait_retry, settle.
class DirectoryLookupTest : public ScreenFixture {
protected:
    // The URL must be in the config before the screen starts, because start() already sends the
    // lookup in advance. The credentials are filled in so that a later press has something to log
    // in with.
    std::unique_ptr<LoginScreen> make(const std::string& directory_url, double timeout = LoginScreen::DIRECTORY_TIMEOUT) {
        config.DIRECTORY_URL = directory_url;
        auto o = login_options();
        o.directory_timeout = timeout;
        auto s = std::make_unique<LoginScreen>(context, o);
        s->start();
        s->name_field().text = "ayse";
        s->password_field().text = "gizli-123";
        return s;
    }
    // The lookup does not count as in flight during the pause before a retry, so this returns
    // after the first failed request and not after the whole lookup.
    bool settle(LoginScreen& s) {
        return test::pump_until(loop, [&] { return !s.lookup_in_flight(); });
    }
    // The 1 s pause before a second request, on the manual clock.
    void wait_retry() {
        clock.advance_ms(1000);
        // Advancing the clock only makes the retry timer due; this turn of the loop runs it, so
        // the status can be checked straight afterwards.
        loop.step(0.0);
    }
    // Opens the settings file anew on each call, so the test looks at what the screen stored and
    // not at an object the screen holds.
    std::string last_server() { return ClientSettings(dir / "client.cfg").get("login", "last_server"); }
};

TEST_F(DirectoryLookupTest, AUsableAnswerConnectsAndIsRememberedForThisScreen) {
    DirectoryProcess d({"--url", "ws://127.0.0.1:8080", "--protocol", "4"});
    ASSERT_TRUE(d.ok());
    auto s = make(d.url());
    EXPECT_EQ(s->status(), "Sunucu aranıyor...");
    ASSERT_TRUE(settle(*s));
    EXPECT_EQ(s->status(), "Sunucu açık ✓");
    // Remembered as soon as the answer arrives, before any connection is tried.
    EXPECT_EQ(last_server(), "ws://127.0.0.1:8080");
    EXPECT_EQ(d.control()["cache_control"], "no-cache");
    s->on_connect_pressed(true);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].host, "ws://127.0.0.1:8080");
    EXPECT_EQ(d.requests(), 1);  // the known URL needs no new lookup
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(DirectoryLookupTest, AnswerRowsWithoutRetry) {
    struct Case {
        std::vector<std::string> args;
        bool connects;
        bool button;
        std::string status, button_text;
    };
    // Protocol 4 is the one this client accepts: 4.7 passes as 4 does, and so does an answer
    // without a protocol. 5 asks the player to update, 3 says the server is behind. The update
    // button can also appear on a row that connects, when only the app version is newer.
    const std::vector<Case> cases = {
        {{"--no-protocol"}, true, false, "Giriş yapılıyor...", ""},
        {{"--protocol", "4.7", "--app-version", "0.10"}, true, true, "Giriş yapılıyor...",
         "Yeni sürüm var: v0.10 (güncelle)"},
        {{"--protocol", "4", "--app-version", "0.0.9"}, true, false, "Giriş yapılıyor...", ""},
        {{"--protocol", "5"}, false, true,
         "Oyunun yeni bir sürümü var. Oynamak için Güncelle'ye dokun, inen dosyayı kur.",
         "Güncelle (yeni sürümü indir)"},
        {{"--protocol", "3"}, false, false, "Sunucu güncelleniyor, birkaç dakika sonra tekrar dene.", ""},
        {{"--closed"}, false, false, "Sunucu şu an kapalı.", ""},
    };
    for (const Case& c : cases) {
        // Names the failing row, for example "--protocol 4.7". Every row here has at least one
        // argument, so args[0] is valid.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        connects.clear();
        std::vector<std::string> args = {"--url", "wss://127.0.0.1:8080"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        DirectoryProcess d(args);
        ASSERT_TRUE(d.ok());
        config.DIRECTORY_URL = d.url();
        auto o = login_options();
        // start() is not called here, so there is no lookup in advance and the press itself sends
        // the first request. That keeps the expected count at exactly 1.
        auto s = std::make_unique<LoginScreen>(context, o);
        s->name_field().text = "ayse";
        s->password_field().text = "gizli-123";
        s->on_connect_pressed(false);  // a lookup that connects
        EXPECT_TRUE(s->busy());
        ASSERT_TRUE(settle(*s));
        EXPECT_EQ(connects.size(), c.connects ? 1u : 0u);
        EXPECT_EQ(s->status(), c.status);
        EXPECT_EQ(s->update_button_visible(), c.button);
        if (c.button) { EXPECT_EQ(s->update_button_text(), c.button_text); }
        // A usable answer leaves the screen busy with the login that follows; a refusal releases
        // it so the player can press again.
        EXPECT_EQ(s->busy(), c.connects);
        EXPECT_EQ(d.requests(), 1);
        if (!c.connects) {
            // A refused lookup leaves the screen knowing nothing: the next press asks again.
            EXPECT_TRUE(s->known_url().empty());
            EXPECT_FALSE(s->directory_unreachable());
            s->on_connect_pressed(false);
            ASSERT_TRUE(settle(*s));
            EXPECT_EQ(d.requests(), 2);
        }
        // The session belongs to the fixture and outlives the row's screen, so it is closed before
        // the next row connects.
        session.close();
        pump();
    }
}

TEST_F(DirectoryLookupTest, UnusableAnswersAreAskedOnceMoreThenTheFallbackIsUsed) {
    const int dead = closed_port();
    struct Case {
        std::vector<std::string> args;  // empty: nothing listens
        double timeout;
        std::string outcome;
    };
    // A reply counts as unusable even with code 200 if its JSON is not an object or its URL is not
    // a WebSocket one. Code 0 means no HTTP status came back. In the timeout row the service waits
    // 3 s against a limit of 0.3 s.
    const std::vector<Case> cases = {
        {{"--body", "[1, 2]"}, 5.0, "HTTP, kod 200"},
        {{"--url", "http://127.0.0.1:8080"}, 5.0, "HTTP, kod 200"},
        {{"--status", "503"}, 5.0, "HTTP, kod 503"},
        {{"--close"}, 5.0, "yanıt yok, kod 0"},
        {{"--delay-ms", "3000"}, 0.3, "zaman aşımı, kod 0"},
        {{}, 5.0, "bağlanamadı, kod 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        connects.clear();
        log_lines.clear();
        std::unique_ptr<DirectoryProcess> d;
        std::string url = "http://127.0.0.1:" + std::to_string(dead) + "/adres";
        if (!c.args.empty()) {
            d = std::make_unique<DirectoryProcess>(c.args);
            ASSERT_TRUE(d->ok());
            url = d->url();
        }
        auto s = make(url, c.timeout);
        // make() already has a request in flight, so this press joins it. That is why one request
        // is expected below, and why the lookup connects once it gives up.
        s->on_connect_pressed(false);
        ASSERT_TRUE(settle(*s));
        if (d) { EXPECT_EQ(d->requests(), 1); }
        EXPECT_TRUE(connects.empty());
        EXPECT_EQ(s->status(), "Sunucu aranıyor...");  // unchanged while waiting to ask again
        wait_retry();
        EXPECT_EQ(s->status(), "Sunucu aranıyor (deneme 2)...");
        ASSERT_TRUE(settle(*s));
        if (d) { EXPECT_EQ(d->requests(), 2); }
        // One line for two failed requests: it is written when the lookup gives up, not after each
        // attempt.
        ASSERT_EQ(log_lines.size(), 1u);
        EXPECT_EQ(log_lines[0], "Dizine ulaşılamadı (" + c.outcome + "); doğrudan sunucuya bağlanılacak.");
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].host, "wss://127.0.0.1:8080");
        EXPECT_TRUE(s->directory_unreachable());
        session.close();
        pump();
    }
}

TEST_F(DirectoryLookupTest, TheFallbackIsARememberedWssServerNeverAWsOne) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/adres";
    struct Case {
        std::string remembered, expected;
    };
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:9000", "wss://127.0.0.1:8080"},
        {"wss://198.51.100.7:8080", "wss://198.51.100.7:8080"},
    };
    for (const Case& c : cases) {
        connects.clear();
        // Written before the screen is made, as a server remembered from an earlier run would be.
        // The ws row must be passed over in favour of the default wss server.
        ClientSettings(dir / "client.cfg").set("login", "last_server", c.remembered);
        auto s = make(dead);
        ASSERT_TRUE(settle(*s));
        wait_retry();
        ASSERT_TRUE(settle(*s));
        // A lookup in advance that gives up clears the status and connects nowhere.
        EXPECT_EQ(s->status(), "");
        EXPECT_TRUE(connects.empty());
        // The attempt is still recorded in connects but fails, which frees the screen for the
        // second press.
        refuse_connect = true;
        s->on_connect_pressed(false);
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].host, c.expected);
        // After a failed connection the next press goes to the fallback again, without a lookup.
        s->on_connect_pressed(false);
        ASSERT_EQ(connects.size(), 2u);
        EXPECT_EQ(connects[1].host, c.expected);
        EXPECT_FALSE(s->lookup_in_flight());
        refuse_connect = false;
    }
}

TEST_F(DirectoryLookupTest, APressDuringALookupInAdvanceJoinsIt) {
    // The 400 ms delay keeps the first request open while the message is shown and the button
    // pressed.
    DirectoryProcess d({"--url", "ws://127.0.0.1:8080", "--delay-ms", "400"});
    ASSERT_TRUE(d.ok());
    auto s = make(d.url());
    ASSERT_TRUE(s->lookup_in_flight());
    // The reason the flow shows after a disconnect replaces the first lookup status.
    s->show_message("Sunucu bağlantısı koptu.");
    // True opens a new account and false logs in, which is why the final status differs from the
    // one in the table tests.
    s->on_connect_pressed(true);
    EXPECT_TRUE(s->busy());
    EXPECT_EQ(s->status(), "Sunucu bağlantısı koptu.");
    ASSERT_TRUE(settle(*s));
    EXPECT_EQ(d.requests(), 1);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].host, "ws://127.0.0.1:8080");
    EXPECT_EQ(s->status(), "Hesap açılıyor...");
}

TEST_F(DirectoryLookupTest, AScreenGoneDuringALookupHearsNothing) {
    DirectoryProcess d({"--url", "ws://127.0.0.1:8080", "--delay-ms", "200"});
    ASSERT_TRUE(d.ok());
    auto s = make(d.url());
    s->on_connect_pressed(false);
    s.reset();
    // The request goes with the screen; whatever the service saw, nothing may come back.
    test::pump_for(loop, 0.6);
    // Zero or one, since the request may be dropped before or after it reaches the service.
    // Pumping for 0.6 s outlasts the 200 ms delay, so a late answer would have had time to arrive.
    EXPECT_LE(d.requests(), 1);
    wait_retry();
    EXPECT_TRUE(connects.empty());
    // Neither a timeout nor a retry timer may outlive the screen that set it.
    EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST(LoginResultTexts, EveryOutcomeHasItsText) {
    EXPECT_EQ(LoginScreen::result_text(http_result::CANT_CONNECT), "bağlanamadı");
    EXPECT_EQ(LoginScreen::result_text(http_result::CANT_RESOLVE), "DNS çözülemedi");
    EXPECT_EQ(LoginScreen::result_text(http_result::FAILED), "bağlantı hatası");
    EXPECT_EQ(LoginScreen::result_text(http_result::TLS_FAILURE), "TLS hatası");
    EXPECT_EQ(LoginScreen::result_text(http_result::TIMEOUT), "zaman aşımı");
    EXPECT_EQ(LoginScreen::result_text(http_result::NO_RESPONSE), "yanıt yok");
    EXPECT_EQ(LoginScreen::result_text(http_result::OK), "HTTP");
    // An outcome without a text of its own falls back to "hata" and its number. The other texts
    // are the ones that appear in the log line, as in "HTTP, kod 503".
    EXPECT_EQ(LoginScreen::result_text(http_result::BODY_TOO_LARGE), "hata 6");
}

}  // namespace
}  // namespace talvor::screens_test
