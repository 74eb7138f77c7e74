// The browser build end to end: the page (scripts/build_web.sh) in Debian's headless Chromium
// with WebGL2 in SwiftShader, against a real `talvor --server --ws` on loopback, with a second
// player of the native build (a ClientSession in this process) in the same world. Typed with
// key events and with Input.insertText (how phone keyboards and input methods commit text),
// walked with keys and with touches, chatted both ways, the settings kept over a reload; once
// over ws:// with the server's address from a directory on another origin (fetch with CORS),
// once over wss:// with the test's own certificate, which only this test's Chromium trusts.
// Then the login screen alone: a refused connection, a certificate the browser does not trust,
// a directory too slow to answer, and the update button's new tab.
//
// Screenshots go to <build>/artifacts/web_*.png. Skips when the page is not built
// (TALVOR_WEB_SITE, default build/web/site of the source tree) or Chromium is missing.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/client_session.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/math/color.h"
#include "engine/net/multiplayer_layer.h"
#include "shared/game_data.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/window_tools.h"
#include "engine/math/viewport.h"
#include "ui/character_select_screen.h"
#include "ui/touch_controls.h"
#include "web/chromium.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;
using test::Chromium;
using test::ChildProcess;

constexpr const char* ACCOUNT = "ayse";
constexpr const char* CHARACTER = "Şığİn";
constexpr const char* FRIEND = "Dinleyici";

struct WebCase {
    const char* name;
    bool tls;
};

fs::path site_dir() {
    if (const char* env = std::getenv("TALVOR_WEB_SITE"); env && *env) return env;
    return fs::path(TALVOR_TEST_SOURCE_DIR) / "build" / "web" / "site";
}

bool chromium_installed() { return test::run_pumping({"chromium", "--version"}, [] {}); }

std::string url_encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// A PNG decoded to RGBA.
struct Shot {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;

    static Shot decode(const std::string& png) {
        Shot s;
        int n = 0;
        unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                    static_cast<int>(png.size()), &s.w, &s.h, &n, 4);
        if (data) s.rgba.assign(data, data + static_cast<size_t>(s.w) * s.h * 4);
        stbi_image_free(data);
        return s;
    }
    // Pixels of the rectangle within `tolerance` of the colour on each channel.
    int count_near(int x0, int y0, int rw, int rh, Color c, int tolerance) const {
        int n = 0;
        const int cr = static_cast<int>(c.r * 255), cg = static_cast<int>(c.g * 255), cb = static_cast<int>(c.b * 255);
        for (int y = y0; y < y0 + rh && y < h; ++y)
            for (int x = x0; x < x0 + rw && x < w; ++x) {
                const size_t i = (static_cast<size_t>(y) * w + x) * 4;
                if (std::abs(rgba[i] - cr) <= tolerance && std::abs(rgba[i + 1] - cg) <= tolerance &&
                    std::abs(rgba[i + 2] - cb) <= tolerance)
                    ++n;
            }
        return n;
    }
    // Pixels of the rectangle brighter than `floor` on every channel (rings and text over the ground).
    int count_bright(int x0, int y0, int rw, int rh, int floor) const {
        int n = 0;
        for (int y = y0; y < y0 + rh && y < h; ++y)
            for (int x = x0; x < x0 + rw && x < w; ++x) {
                const size_t i = (static_cast<size_t>(y) * w + x) * 4;
                if (rgba[i] > floor && rgba[i + 1] > floor && rgba[i + 2] > floor) ++n;
            }
        return n;
    }
    // Distinct colours (to 5 bits a channel) in the rectangle: text and shapes give many.
    size_t colours(int x0, int y0, int rw, int rh) const {
        std::vector<bool> seen(1 << 15);
        size_t n = 0;
        for (int y = y0; y < y0 + rh && y < h; ++y)
            for (int x = x0; x < x0 + rw && x < w; ++x) {
                const size_t i = (static_cast<size_t>(y) * w + x) * 4;
                const int key = (rgba[i] >> 3) << 10 | (rgba[i + 1] >> 3) << 5 | (rgba[i + 2] >> 3);
                if (!seen[key]) ++n;
                seen[key] = true;
            }
        return n;
    }
};

// A certificate for 127.0.0.1 and its key, and the SPKI pin that tells Chromium to trust it.
struct TestCertificate {
    fs::path cert, key;
    std::string spki;

    static std::optional<TestCertificate> make(const fs::path& dir) {
        TestCertificate c{dir / "server.crt", dir / "server.key", {}};
        if (!test::run_pumping({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                                c.key.string(), "-out", c.cert.string(), "-subj", "/CN=talvor-sunucu", "-addext",
                                "subjectAltName=IP:127.0.0.1,DNS:talvor-sunucu"},
                               [] {}))
            return std::nullopt;
        const fs::path pin = dir / "spki.txt";
        const std::string script = fmt::format(
            "openssl x509 -in '{}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
            "openssl base64 -A > '{}'",
            c.cert.string(), pin.string());
        if (!test::run_pumping({"sh", "-c", script}, [] {})) return std::nullopt;
        std::ifstream in(pin);
        std::getline(in, c.spki);
        if (c.spki.empty()) return std::nullopt;
        return c;
    }
};

class BrowserClientTest : public ::testing::TestWithParam<WebCase> {};

TEST_P(BrowserClientTest, RegistersCreatesEntersWalksAndChatsWithANativePlayer) {
    const WebCase& c = GetParam();
    const fs::path site = site_dir();
    if (!fs::exists(site / "index.html")) GTEST_SKIP() << "the page is not built (bash scripts/build_web.sh): " << site;
    if (!chromium_installed()) GTEST_SKIP() << "chromium not installed";
    const char* binary = std::getenv("TALVOR_BINARY");
    ASSERT_NE(binary, nullptr);
    const fs::path dir = test::make_temp_dir(std::string("web_") + c.name);
    const fs::path bin_dir = fs::path(binary).parent_path();
    const std::vector<std::string> headless = {"DISPLAY", "WAYLAND_DISPLAY", "TLV_API_URL", "TLV_API_TOKEN"};

    // The game server, plain or with TLS.
    const int port = test::free_port(false);
    std::vector<std::string> server_args = {binary, "--server", "--ws", fmt::format("--port={}", port)};
    std::vector<std::pair<std::string, std::string>> server_env = {{"XDG_DATA_HOME", (dir / "server").string()}};
    std::optional<TestCertificate> cert;
    if (c.tls) {
        cert = TestCertificate::make(dir);
        ASSERT_TRUE(cert) << "openssl could not make the test's certificate";
        server_args.push_back("--tls-key=" + cert->key.string());
        server_env.emplace_back("TALVOR_CERT_PATH", cert->cert.string());
    }
    ChildProcess server(server_args, server_env, headless);
    const std::regex listening(fmt::format(R"(\[Sunucu\] {} portunda dinleniyor)", port));
    SystemClock clock;
    FrameLoop loop(clock);
    auto frame = [&] {
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(1));
        loop.step(1.0 / 60.0);
    };
    auto until = [&](const std::function<bool()>& done, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < end) frame();
        return done();
    };
    ASSERT_TRUE(until([&] { return !server.find(listening).empty(); }, 20)) << server.output();

    // The page's own server, and for ws:// a directory on another origin that names the game server.
    ChildProcess page_service({(bin_dir / "talvor-directory-service").string(), "--site", site.string()});
    const std::regex bound(R"(\[Dizin\] Dinleniyor: 127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(until([&] { return !page_service.find(bound).empty(); }, 10)) << page_service.output();
    std::smatch m;
    std::string line = page_service.find(bound);
    std::regex_search(line, m, bound);
    const std::string page_origin = "http://127.0.0.1:" + m[1].str();
    std::string query = "?TLV_CLIENT_REPORT=1";
    std::optional<ChildProcess> directory;
    if (c.tls) {
        query += "&arg=" + url_encode(fmt::format("--address=wss://127.0.0.1:{}", port));
    } else {
        directory.emplace(std::vector<std::string>{(bin_dir / "talvor-directory-service").string(), "--url",
                                                   fmt::format("ws://127.0.0.1:{}", port)});
        ASSERT_TRUE(until([&] { return !directory->find(bound).empty(); }, 10)) << directory->output();
        line = directory->find(bound);
        std::regex_search(line, m, bound);
        query += "&TLV_DIRECTORY_URL=" + url_encode("http://127.0.0.1:" + m[1].str() + "/adres");
    }

    // The native player: the same race as the browser's character, so that chat reaches it.
    // The native client pins the packaged certificate for bare IPv4 addresses; here the test's.
    ClientSession::Settings friend_settings;
    if (cert) friend_settings.cert_path = cert->cert.string();
    MultiplayerLayer friend_layer{loop};
    ClientSession friend_session{loop, friend_layer, friend_settings};
    ConnectionSet events;
    bool friend_in = false;
    int64_t browser_id = -1;
    std::optional<Vec3f> browser_pos;
    float browser_peak_y = -1e9f;
    std::vector<std::string> friend_chat;
    events += friend_session.auth_succeeded.connect([&](const std::string&, const std::vector<CharacterSummary>& list) {
        if (list.empty()) friend_session.create_character(FRIEND, GameData::RACE_EJDERAN, 0, 0);
        else friend_session.enter_world(list.front().id);
    });
    events += friend_session.characters_changed.connect([&](const std::vector<CharacterSummary>& list, const std::string&) {
        if (!list.empty()) friend_session.enter_world(list.front().id);
    });
    events += friend_session.login_succeeded.connect([&] { friend_in = true; });
    events += friend_session.player_spawned.connect([&](int64_t id, const std::string& name, Vec3f pos, double, int64_t) {
        if (name != CHARACTER) return;
        browser_id = id;
        browser_pos = pos;
    });
    events += friend_session.snapshot_received.connect(
        [&](const std::vector<int32_t>& ids, const std::vector<Vec3f>& positions, const std::vector<float>&) {
            for (size_t i = 0; i < ids.size() && i < positions.size(); ++i) {
                if (ids[i] != browser_id) continue;
                browser_pos = positions[i];
                browser_peak_y = std::max(browser_peak_y, positions[i].y);
            }
        });
    events += friend_session.chat_received.connect(
        [&](const std::string& from, const std::string& text) { friend_chat.push_back(from + ": " + text); });
    const std::string friend_address = fmt::format("{}://127.0.0.1:{}", c.tls ? "wss" : "ws", port);
    Chromium::Options options;
    options.profile = dir / "chromium";
    options.touch = true;
    if (cert) options.extra_flags.push_back("--ignore-certificate-errors-spki-list=" + cert->spki);
    Chromium chrome(options, frame);
    ASSERT_TRUE(chrome.ready()) << chrome.last_error;
    auto shoot = [&](const std::string& name) {
        const std::string png = chrome.screenshot_png();
        std::ofstream(test::artifact(fmt::format("web_{}_{}.png", name, c.name)), std::ios::binary) << png;
        return Shot::decode(png);
    };
    auto server_saw = [&](const std::string& pattern, double seconds) {
        const std::regex r(pattern);
        return chrome.wait_until([&] { return !server.find(r).empty(); }, seconds);
    };

    ASSERT_TRUE(chrome.navigate(page_origin + "/" + query)) << chrome.last_error;
    ASSERT_TRUE(chrome.wait_until(
        [&] {
            const auto v = chrome.evaluate("typeof Module !== 'undefined' && Module.calledRun === true");
            return v && v->is_boolean() && v->get<bool>();
        },
        60))
        << chrome.console_text();
    chrome.wait(2.0);
    const Shot login_shot = shoot("login");
    ASSERT_EQ(login_shot.w, 1280);
    ASSERT_EQ(login_shot.h, 720);
    // The login panel's text: many colours where the title and the fields are.
    EXPECT_GT(login_shot.colours(430, 40, 420, 120), 20u) << "no text on the login panel";

    // On a touch screen no field takes the focus by itself (nor does Enter move it on): a tap
    // does. Key events type the name; the password comes from an input method, Turkish
    // letters and all.
    auto tap = [&](double x, double y) {
        chrome.touch("touchStart", {{x, y, 1}});
        chrome.wait(0.1);
        chrome.touch("touchEnd", {});
        chrome.wait(0.3);
    };
    tap(640, 256);
    chrome.type_keys(ACCOUNT);
    tap(640, 338);
    chrome.insert_text("gizli-ğüş1");

    chrome.wait(0.3);
    shoot("login_typed");
    chrome.click(744, 418);  // "Kayıt ol"
    ASSERT_TRUE(server_saw(R"(\[Sunucu\] Yeni hesap: ayse)", 30)) << server.output() << chrome.console_text();
    chrome.wait(1.5);

    // Ejderan, the name field, the name through the input method, "Oluştur".
    chrome.click(700, 226);
    chrome.click(1000, 474);
    chrome.wait(0.3);
    chrome.insert_text(CHARACTER);
    chrome.wait(0.3);
    chrome.click(604, 554);
    ASSERT_TRUE(server_saw(std::string(R"(karakter oluşturdu: )") + CHARACTER, 20)) << server.output();
    chrome.wait(1.0);
    const Shot select_shot = shoot("character_select");
    const Color ejderan = CharacterSelectScreen::race_color(GameData::RACE_EJDERAN);
    EXPECT_GT(select_shot.count_near(30, 104, 420, 88, ejderan, 40), 60) << "no race colour on the card";
    EXPECT_GT(select_shot.count_near(495, 120, 300, 44, ejderan, 40), 60) << "no race colour on the name";

    chrome.click(868, 290);  // "Oyuna gir"
    ASSERT_TRUE(server_saw(std::string(CHARACTER) + " giriş yaptı", 20)) << server.output();
    // client.cfg is in the browser's storage, with the account's name.
    EXPECT_TRUE(chrome.wait_until(
        [&] {
            const auto v = chrome.evaluate("FS.readFile('/data/talvor/client.cfg', {encoding: 'utf8'})");
            return v && v->is_string() && v->get<std::string>().find(ACCOUNT) != std::string::npos;
        },
        5))
        << "no client.cfg in the browser's storage";

    // The native player comes in and sees the browser's avatar.
    ClientSession* native = &friend_session;
    ASSERT_FALSE(native->connect_and_auth(friend_address, port, "dinleyici", "dinleyici-sifre", true));
    ASSERT_TRUE(chrome.wait_until([&] { return friend_in && browser_pos.has_value(); }, 20))
        << "the native player did not see the browser's avatar\n" << server.output();
    chrome.wait(1.5);
    const Shot world_shot = shoot("world");
    // The sky at the top, the ground below, the HUD's text and the touch controls over them:
    // the status line's letters and the jump button's ring and "ZIPLA" over the ground.
    EXPECT_GT(world_shot.colours(0, 0, 1280, 720), 200u);
    EXPECT_GT(world_shot.colours(12, 270, 410, 26), 20u) << "no status line";
    EXPECT_GT(world_shot.count_bright(1090, 520, 140, 140, 170), 150) << "no jump button";

    auto moved_since = [&](Vec3f from) {
        const Vec3f now = *browser_pos;
        return std::hypot(now.x - from.x, now.z - from.z);
    };
    // Walking with a key held.
    Vec3f start = *browser_pos;
    chrome.key("KeyW", "w", 87, "w", true, false);
    chrome.wait(1.5);
    chrome.key("KeyW", "w", 87, "", false, true);
    chrome.wait(0.5);
    EXPECT_GT(moved_since(start), 2.0) << "W did not walk the avatar";

    // Walking with the joystick: a finger in the left part of the screen, dragged up.
    start = *browser_pos;
    chrome.touch("touchStart", {{250, 520, 1}});
    chrome.wait(0.1);
    for (int step = 1; step <= 4; ++step) {
        chrome.touch("touchMove", {{250, 520.0 - 20 * step, 1}});
        chrome.wait(0.05);
    }
    chrome.wait(1.5);
    const Shot joystick_shot = shoot("joystick");
    chrome.touch("touchEnd", {});
    chrome.wait(0.5);
    EXPECT_GT(moved_since(start), 2.0) << "the joystick did not walk the avatar";
    // The joystick's ring round where the finger came down (it rests bottom left before).
    EXPECT_GT(joystick_shot.count_bright(160, 430, 180, 180, 170), 150) << "no joystick under the finger";

    // The jump button, bottom right.
    const float ground_y = browser_pos->y;
    browser_peak_y = ground_y;
    chrome.touch("touchStart", {{1160, 590, 2}});
    chrome.wait(0.15);
    chrome.touch("touchEnd", {});
    chrome.wait(1.2);
    EXPECT_GT(browser_peak_y - ground_y, 0.3f) << "the jump button did not jump";

    // Chat both ways: Enter opens the line, the input method types it, Enter sends it.
    chrome.key("Enter", "Enter", 13, "\r");
    chrome.wait(0.3);
    chrome.insert_text("Merhaba dünya, ğüşiöç İ");
    chrome.wait(0.3);
    chrome.key("Enter", "Enter", 13, "\r");
    const std::string sent = std::string(CHARACTER) + ": Merhaba dünya, ğüşiöç İ";
    EXPECT_TRUE(chrome.wait_until([&] { return std::find(friend_chat.begin(), friend_chat.end(), sent) != friend_chat.end(); }, 10))
        << fmt::format("{}", fmt::join(friend_chat, "\n"));
    native->send_chat("Selam tarayıcı!");
    EXPECT_TRUE(chrome.wait_until([&] { return chrome.console_has("[İstemci] Sohbet: Dinleyici: Selam tarayıcı!"); }, 10))
        << chrome.console_text();
    chrome.wait(0.5);
    const Shot chat_shot = shoot("chat");
    EXPECT_GT(chat_shot.colours(0, 0, 1280, 720), 200u);

    // client.cfg outlives the page: after a reload the browser's storage gives it back.
    auto settings_has_account = [&] {
        const auto v = chrome.evaluate("FS.readFile('/data/talvor/client.cfg', {encoding: 'utf8'})");
        return v && v->is_string() && v->get<std::string>().find(ACCOUNT) != std::string::npos;
    };
    chrome.evaluate("window.talvorBeforeReload = true");
    ASSERT_TRUE(chrome.call("Page.reload"));
    EXPECT_TRUE(chrome.wait_until(
        [&] {
            const auto v = chrome.evaluate(
                "!window.talvorBeforeReload && typeof Module !== 'undefined' && Module.calledRun === true");
            return v && v->is_boolean() && v->get<bool>() && settings_has_account();
        },
        60))
        << "client.cfg was not kept";

    native->close();
    server.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The login screen alone: a page service, a fresh Chromium, and a few steps that every case
// takes the same way.
class BrowserLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        site = site_dir();
        if (!fs::exists(site / "index.html")) GTEST_SKIP() << "the page is not built (bash scripts/build_web.sh): " << site;
        if (!chromium_installed()) GTEST_SKIP() << "chromium not installed";
        const char* b = std::getenv("TALVOR_BINARY");
        ASSERT_NE(b, nullptr);
        binary = b;
        service = (fs::path(binary).parent_path() / "talvor-directory-service").string();
        dir = test::make_temp_dir("web_login");
        Chromium::Options options;
        options.profile = dir / "chromium";
        chrome.emplace(options, [] {});
        ASSERT_TRUE(chrome->ready()) << chrome->last_error;
    }
    void TearDown() override {
        chrome.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // The port a directory service or page service of the test listens on.
    std::string port_of(ChildProcess& p) {
        static const std::regex bound(R"(\[Dizin\] Dinleniyor: 127\.0\.0\.1:(\d+))");
        EXPECT_TRUE(chrome->wait_until([&] { return !p.find(bound).empty(); }, 10)) << p.output();
        std::smatch m;
        const std::string line = p.find(bound);
        std::regex_search(line, m, bound);
        return m[1].str();
    }
    // Opens the page and waits until its program runs.
    void open(const std::string& url) {
        ASSERT_TRUE(chrome->navigate(url)) << chrome->last_error;
        ASSERT_TRUE(chrome->wait_until(
            [&] {
                const auto v = chrome->evaluate("typeof Module !== 'undefined' && Module.calledRun === true");
                return v && v->is_boolean() && v->get<bool>();
            },
            60))
            << chrome->console_text();
        chrome->wait(1.0);
    }
    // Without touch the name field has the focus and Enter moves on to the password; then the
    // button at x ("Giriş yap" 534, "Kayıt ol" 744).
    void log_in(int button_x) {
        chrome->type_keys(ACCOUNT);
        chrome->key("Enter", "Enter", 13, "\r");
        chrome->wait(0.2);
        chrome->type_keys("gizli-123");
        chrome->click(button_x, 418);
        chrome->wait(3.0);
    }
    // A screenshot kept as an artifact, with the login screen's status text (yellow, under the
    // buttons) counted.
    int status_pixels(const std::string& name) {
        const std::string png = chrome->screenshot_png();
        std::ofstream(test::artifact(name), std::ios::binary) << png;
        return Shot::decode(png).count_near(430, 460, 420, 40, Color::rgb(0xf2d27a), 40);
    }

    fs::path site, dir;
    std::string binary, service;
    std::optional<Chromium> chrome;
};

// Nothing listens on the server's port: the page's WebSocket fails and the login screen says
// so, as the native one does.
TEST_F(BrowserLoginTest, AServerThatIsNotThereIsReportedOnTheLoginScreen) {
    ChildProcess page_service({service, "--site", site.string()});
    const std::string page = "http://127.0.0.1:" + port_of(page_service);
    const int closed_port = test::free_port(false);
    open(fmt::format("{}/?arg={}", page, url_encode(fmt::format("--address=ws://127.0.0.1:{}", closed_port))));
    log_in(534);
    EXPECT_GT(status_pixels("web_login_refused.png"), 40) << "no status text";
}

// The browser checks the server's certificate itself: the test's certificate, trusted by no
// authority and not pinned in this Chromium, ends the wss:// attempt before any handshake
// frame, and the login screen reports the failure.
TEST_F(BrowserLoginTest, AServerCertificateTheBrowserDoesNotTrustIsRefused) {
    const std::optional<TestCertificate> cert = TestCertificate::make(dir);
    ASSERT_TRUE(cert);
    const int port = test::free_port(false);
    ChildProcess server({binary, "--server", "--ws", fmt::format("--port={}", port), "--tls-key=" + cert->key.string()},
                        {{"XDG_DATA_HOME", (dir / "server").string()}, {"TALVOR_CERT_PATH", cert->cert.string()}},
                        {"DISPLAY", "WAYLAND_DISPLAY", "TLV_API_URL", "TLV_API_TOKEN"});
    ChildProcess page_service({service, "--site", site.string()});
    const std::regex listening(fmt::format(R"(\[Sunucu\] {} portunda dinleniyor)", port));
    ASSERT_TRUE(chrome->wait_until([&] { return !server.find(listening).empty(); }, 20)) << server.output();
    const std::string page = "http://127.0.0.1:" + port_of(page_service);
    open(fmt::format("{}/?arg={}", page, url_encode(fmt::format("--address=wss://127.0.0.1:{}", port))));
    log_in(744);
    EXPECT_GT(status_pixels("web_login_untrusted.png"), 40) << "no status text";
    EXPECT_TRUE(server.find(std::regex("Yeni hesap")).empty()) << server.output();
}

// A directory that names a newer version: the login screen offers the update, and its button
// opens the download page in a new tab of the browser.
TEST_F(BrowserLoginTest, TheUpdateButtonOpensTheDownloadPageInANewTab) {
    ChildProcess page_service({service, "--site", site.string(), "--url", "ws://127.0.0.1:9", "--app-version", "9.9.9"});
    const std::string origin = "http://127.0.0.1:" + port_of(page_service);
    open(origin + "/?TLV_DOWNLOAD_URL=" + url_encode(origin + "/indir.html"));
    chrome->wait(1.0);
    std::ofstream(test::artifact("web_login_update.png"), std::ios::binary) << chrome->screenshot_png();
    chrome->click(640, 478);  // "Yeni sürüm var: v9.9.9 (güncelle)", under the two buttons
    auto download_tab = [&] {
        const auto targets = chrome->call("Target.getTargets");
        if (!targets) return false;
        for (const auto& t : (*targets)["targetInfos"])
            if (t.value("type", "") == "page" && t.value("url", "") == origin + "/indir.html") return true;
        return false;
    };
    EXPECT_TRUE(chrome->wait_until(download_tab, 10)) << "no tab with the download page";
}

// A directory that answers too late: each request is given up after its time-out (the page
// aborts its own fetch), the second as well, and the login screen says it goes to the server
// directly; the page keeps running.
TEST_F(BrowserLoginTest, ADirectoryThatAnswersTooLateIsGivenUp) {
    ChildProcess page_service({service, "--site", site.string()});
    ChildProcess slow_directory({service, "--delay-ms", "8000"});
    const std::string page = "http://127.0.0.1:" + port_of(page_service);
    const std::string directory = "http://127.0.0.1:" + port_of(slow_directory) + "/adres";
    ASSERT_TRUE(chrome->navigate(page + "/?TLV_DIRECTORY_URL=" + url_encode(directory)));
    EXPECT_TRUE(chrome->wait_until(
        [&] { return chrome->console_has("Dizine ulaşılamadı (zaman aşımı, kod 0); doğrudan sunucuya bağlanılacak."); }, 30))
        << chrome->console_text();
    const auto running = chrome->evaluate("Module.calledRun === true && !ABORT");
    EXPECT_TRUE(running && running->is_boolean() && running->get<bool>()) << chrome->console_text();
}

INSTANTIATE_TEST_SUITE_P(Web, BrowserClientTest, ::testing::Values(WebCase{"ws", false}, WebCase{"wss", true}),
                         [](const ::testing::TestParamInfo<WebCase>& info) { return std::string(info.param.name); });

// A phone: the page at a phone's size in CSS pixels, three device pixels to each, touch only.
// Positions are the screens' own (GUI units), turned into the page's CSS pixels the way the
// client turns them back.
struct PhoneCase {
    const char* name;
    int width, height;           // CSS pixels
    Vec2f name_field, password_field, register_button;
    Vec2f race_button, character_name_field, create_button, enter_button;
};

void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.name; }

class BrowserPhoneTest : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(BrowserPhoneTest, TouchAloneRegistersCreatesACharacterAndEntersTheWorld) {
    const PhoneCase& c = GetParam();
    const fs::path site = site_dir();
    if (!fs::exists(site / "index.html")) GTEST_SKIP() << "the page is not built (bash scripts/build_web.sh): " << site;
    if (!chromium_installed()) GTEST_SKIP() << "chromium not installed";
    const char* binary = std::getenv("TALVOR_BINARY");
    ASSERT_NE(binary, nullptr);
    const fs::path dir = test::make_temp_dir(std::string("web_phone_") + c.name);
    const fs::path bin_dir = fs::path(binary).parent_path();
    const std::vector<std::string> headless = {"DISPLAY", "WAYLAND_DISPLAY", "TLV_API_URL", "TLV_API_TOKEN"};
    constexpr int DPR = 3;

    const int port = test::free_port(false);
    ChildProcess server({binary, "--server", "--ws", fmt::format("--port={}", port)},
                        {{"XDG_DATA_HOME", (dir / "server").string()}}, headless);
    SystemClock clock;
    FrameLoop loop(clock);
    auto frame = [&] {
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(1));
        loop.step(1.0 / 60.0);
    };
    auto until = [&](const std::function<bool()>& done, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < end) frame();
        return done();
    };
    ASSERT_TRUE(until([&] { return !server.find(std::regex(R"(\[Sunucu\] \d+ portunda dinleniyor)")).empty(); }, 20))
        << server.output();
    ChildProcess page_service({(bin_dir / "talvor-directory-service").string(), "--site", site.string()});
    const std::regex bound(R"(\[Dizin\] Dinleniyor: 127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(until([&] { return !page_service.find(bound).empty(); }, 10)) << page_service.output();
    std::smatch m;
    const std::string line = page_service.find(bound);
    std::regex_search(line, m, bound);
    const std::string url = "http://127.0.0.1:" + m[1].str() + "/?TLV_CLIENT_REPORT=1&arg=" +
                            url_encode(fmt::format("--address=ws://127.0.0.1:{}", port));

    Chromium::Options options;
    options.profile = dir / "chromium";
    options.width = c.width;
    options.height = c.height;
    options.scale = DPR;
    options.mobile = true;
    options.touch = true;
    Chromium chrome(options, frame);
    ASSERT_TRUE(chrome.ready()) << chrome.last_error;

    const Viewport view = Viewport::fit(c.width, c.height, c.width * DPR, c.height * DPR);
    const Vec2f css_per_gui = Vec2f(1.0f) / view.gui_per_window();
    auto shoot = [&](const std::string& name) {
        const std::string png = chrome.screenshot_png();
        std::ofstream(test::artifact(fmt::format("web_phone_{}_{}.png", c.name, name)), std::ios::binary) << png;
        return Shot::decode(png);
    };
    auto tap = [&](Vec2f gui) {
        const Vec2f p = gui * css_per_gui;
        chrome.touch("touchStart", {{p.x, p.y, 1}});
        chrome.wait(0.1);
        chrome.touch("touchEnd", {});
        chrome.wait(0.4);
    };
    auto server_saw = [&](const std::string& pattern, double seconds) {
        const std::regex r(pattern);
        return chrome.wait_until([&] { return !server.find(r).empty(); }, seconds);
    };

    ASSERT_TRUE(chrome.navigate(url)) << chrome.last_error;
    ASSERT_TRUE(chrome.wait_until(
        [&] {
            const auto v = chrome.evaluate("typeof Module !== 'undefined' && Module.calledRun === true");
            return v && v->is_boolean() && v->get<bool>();
        },
        60))
        << chrome.console_text();
    chrome.wait(2.0);
    const Shot login_shot = shoot("login");
    ASSERT_EQ(login_shot.w, c.width * DPR);
    ASSERT_EQ(login_shot.h, c.height * DPR);

    // The phone's keyboard types into the tapped field.
    tap(c.name_field);
    chrome.insert_text(ACCOUNT);
    tap(c.password_field);
    chrome.insert_text("gizli-ğüş1");
    chrome.wait(0.3);
    shoot("login_typed");
    tap(c.register_button);
    ASSERT_TRUE(server_saw(R"(\[Sunucu\] Yeni hesap: ayse)", 30)) << server.output() << chrome.console_text();
    chrome.wait(1.5);
    shoot("character_form");

    tap(c.race_button);
    tap(c.character_name_field);
    chrome.insert_text(CHARACTER);
    chrome.wait(0.3);
    tap(c.create_button);
    ASSERT_TRUE(server_saw(std::string(R"(karakter oluşturdu: )") + CHARACTER, 20)) << server.output();
    chrome.wait(1.0);
    shoot("character_select");
    tap(c.enter_button);
    ASSERT_TRUE(server_saw(std::string(CHARACTER) + " giriş yaptı", 20)) << server.output();
    chrome.wait(2.0);

    // The jump button's ring and "ZIPLA" where the touch controls put it, bottom right.
    const Shot world_shot = shoot("world");
    const Vec2f jump = (view.size() + TouchControls::JUMP_OFFSET) * css_per_gui * static_cast<float>(DPR);
    const int box = static_cast<int>(TouchControls::JUMP_RADIUS * css_per_gui.x * DPR);
    EXPECT_GT(world_shot.count_bright(static_cast<int>(jump.x) - box, static_cast<int>(jump.y) - box, 2 * box, 2 * box, 170), 150)
        << "no jump button";
    // The jump button is at least 48 CSS pixels across.
    EXPECT_GE(2 * TouchControls::JUMP_RADIUS * css_per_gui.x, 48.0f);

    server.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Web, BrowserPhoneTest,
    ::testing::Values(PhoneCase{"landscape", 844, 390, {779, 256}, {779, 338}, {883, 418},
                                {800, 226}, {1100, 474}, {704, 554}, {968, 290}},
                      PhoneCase{"portrait", 390, 844, {360, 675}, {360, 757}, {464, 837},
                                {241, 725}, {500, 973}, {145, 1053}, {409, 789}}),
    [](const ::testing::TestParamInfo<PhoneCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvor
