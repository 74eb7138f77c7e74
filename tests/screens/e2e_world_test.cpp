// The whole game end to end, every part a real process on loopback: a server, fifteen
// load-test bots and one player's client in a real window under Xvfb, walking by itself, plus a
// second player (a ClientSession in this process) to chat with. The client's state is read from
// outside: its report lines (TLV_CLIENT_REPORT), a screenshot of the display and the server's
// character file after it left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/xvfb_display.h"
#include "core/client_session.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "shared/game_data.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/pump.h"
#include "support/temp_dir.h"
#include "support/window_tools.h"
#include "ui/character_select_screen.h"

namespace talvor {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int BOTS = 15;
constexpr const char* PLAYER = "Gezgin";
constexpr const char* FRIEND = "Dinleyici";

// One `talvor` child process; its standard output and error are read through a pipe as lines.
struct Child : test::ChildProcess {
    Child(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
          std::vector<std::string> unset = {})
        : test::ChildProcess(with_binary(std::move(args)), std::move(env), std::move(unset)) {}

    static std::vector<std::string> with_binary(std::vector<std::string> args) {
        const char* binary = std::getenv("TALVOR_BINARY");
        if (!binary) return {};
        args.insert(args.begin(), binary);
        return args;
    }
};

// Raw RGB of the whole display, saved as a PNG too.
struct Shot {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;

    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
    // Share of the pixels in the rectangle for which `test` holds.
    double share(int x0, int y0, int x1, int y1, const std::function<bool(int, int, int)>& test) const {
        size_t hits = 0, all = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x, ++all) {
                const uint8_t* p = at(x, y);
                hits += test(p[0], p[1], p[2]) ? 1 : 0;
            }
        return all ? static_cast<double>(hits) / static_cast<double>(all) : 0.0;
    }
};

bool take_shot(const std::string& display, const std::string& png, const std::string& raw, Shot& shot,
               const std::function<void()>& pump) {
    if (!test::run_pumping({"import", "-display", display, "-window", "root", png}, pump)) return false;
    if (!test::run_pumping({"convert", png, "-depth", "8", "rgb:" + raw}, pump)) return false;
    std::ifstream in(raw, std::ios::binary);
    shot.rgb.assign(std::istreambuf_iterator<char>(in), {});
    shot.w = 1280;
    shot.h = 720;
    return shot.rgb.size() == static_cast<size_t>(shot.w) * shot.h * 3;
}

std::string bot_name(int i) { return fmt::format("Yuk{:03d}", i + 1); }

// The names after the colon of a "[İstemci] Görünen N (etiketli M): a, b" line.
std::set<std::string> seen_names(const std::string& line, int* labelled = nullptr) {
    std::set<std::string> names;
    std::smatch m;
    static const std::regex pattern(R"(^\[İstemci\] Görünen (\d+) \(etiketli (\d+)\): ?(.*)$)");
    if (!std::regex_match(line, m, pattern)) return names;
    if (labelled) *labelled = std::stoi(m[2].str());
    const std::string list = m[3].str();
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(", ", start);
        if (comma == std::string::npos) comma = list.size();
        names.insert(list.substr(start, comma - start));
        start = comma + 2;
    }
    return names;
}

TEST(EndToEnd, BotsAClientInARealWindowAndChatThroughARealServer) {
    test::XvfbDisplay display;
    if (!display.available()) GTEST_SKIP() << "no display and no Xvfb";
    if (!test::run_pumping({"xdotool", "version"}, [] {})) GTEST_SKIP() << "xdotool not installed";
    ASSERT_NE(std::getenv("TALVOR_BINARY"), nullptr);

    test::TempDir dir("e2e");
    const int port = test::free_port(true);
    const std::string address = fmt::format("--address=127.0.0.1:{}", port);
    const std::vector<std::string> headless = {"DISPLAY", "WAYLAND_DISPLAY", "TLV_API_URL", "TLV_API_TOKEN"};

    // The in-process friend runs on its own loop; every wait keeps it and the pipes going.
    SystemClock clock;
    FrameLoop loop{clock};
    MultiplayerLayer friend_layer{loop};
    ClientSession friend_session{loop, friend_layer};
    std::vector<Child*> children;
    auto pump = [&] {
        test::pump_for(loop, 0.005, test::REAL_FRAME_TIME);
        for (Child* c : children) c->read();
    };
    auto until = [&](const std::function<bool()>& done, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (Clock::now() > end) return false;
            pump();
        }
        return true;
    };
    auto wait_seconds = [&](double seconds) { until([] { return false; }, seconds); };

    Child server({"--server", fmt::format("--port={}", port)}, {{"XDG_DATA_HOME", (dir / "server").string()}}, headless);
    ASSERT_TRUE(server.started());
    children.push_back(&server);
    ASSERT_TRUE(until([&] { return !server.last("[Sunucu] " + std::to_string(port) + " portunda dinleniyor").empty(); },
                      20))
        << server.output();

    // The drivers' own leaks at exit are not the game's: the in-process window tests watch ours.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string client_asan = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    Child client({"--client", std::string("--autologin=") + PLAYER, "--bot", address},
                 {{"XDG_DATA_HOME", (dir / "client").string()},
                  {"DISPLAY", display.name()},
                  {"TLV_CLIENT_REPORT", "1"},
                  {"ASAN_OPTIONS", client_asan}},
                 {"WAYLAND_DISPLAY", "TLV_API_URL", "TLV_API_TOKEN"});
    ASSERT_TRUE(client.started());
    children.push_back(&client);
    ASSERT_TRUE(until([&] { return !client.last("[İstemci] Durum: Katman 1").empty(); }, 30)) << client.output();

    // The bots spawn where their race does, the player's plaza for half of them, and then walk
    // to the disc round the world's origin, 60 m off: right after they arrive the player sees
    // its own race's bots.
    Child bots({"--client", fmt::format("--loadtest={}", BOTS), address, "--loadtest-radius=5"},
               {{"XDG_DATA_HOME", (dir / "bots").string()}}, headless);
    ASSERT_TRUE(bots.started());
    children.push_back(&bots);
    const auto bots_started = Clock::now();
    const int race = CharacterSelectScreen::autologin_race(PLAYER);
    std::set<std::string> own_race;
    for (int i = 0; i < BOTS; ++i)
        if (i % GameData::race_count() == race) own_race.insert(bot_name(i));

    std::set<std::string> last_seen;
    ASSERT_TRUE(until(
        [&] {
            last_seen = seen_names(client.last("[İstemci] Görünen"));
            return std::includes(last_seen.begin(), last_seen.end(), own_race.begin(), own_race.end());
        },
        25))
        << "the player never had every bot of its race in view\n"
        << client.output();
    for (const std::string& name : last_seen) EXPECT_TRUE(name.starts_with("Yuk")) << name;

    // The picture while they stand round the player: the field, avatars and the HUD.
    Shot shot;
    ASSERT_TRUE(take_shot(display.name(), test::artifact("e2e_world.png"), (dir / "shot.rgb").string(), shot, pump));
    const double field = shot.share(0, 400, 1280, 720, [](int r, int g, int b) { return g > r + 20 && g > b + 20; });
    EXPECT_GT(field, 0.3) << "the green field fills the lower part";
    // The player's race colours its avatars (the player's own included) warm red.
    const double avatars = shot.share(300, 150, 980, 650, [](int r, int g, int b) { return r > 120 && r > 1.7 * g && r > 2.2 * b; });
    EXPECT_GT(avatars, 0.005) << "avatars of the player's race in the middle of the view";
    // The HUD's dark panels in the top left, light text on them.
    const double panel = shot.share(20, 20, 400, 340, [](int r, int g, int b) { return r < 90 && g < 100 && b < 120; });
    EXPECT_GT(panel, 0.5) << "the chat and status panels";
    const double text = shot.share(20, 20, 400, 340, [](int r, int g, int b) { return r > 200 && g > 180; });
    EXPECT_GT(text, 0.003) << "text on the panels";

    // Thirty seconds after the bots came, every one of them shares the player's layer.
    while (Clock::now() < bots_started + std::chrono::seconds(30)) pump();
    EXPECT_EQ(client.last("[İstemci] Durum"), "[İstemci] Durum: Katman 1 (16/80) · Çevrimiçi: 16 | düzeltme 0")
        << client.output();
    int labelled = -1;
    for (const std::string& name : seen_names(client.last("[İstemci] Görünen"), &labelled))
        EXPECT_TRUE(name.starts_with("Yuk")) << name;
    EXPECT_LE(labelled, 12);
    EXPECT_NE(bots.last("[Yük] çevrimiçi 15/15"), "") << bots.output();

    // A friend of the same race comes in through the same server and says hello.
    std::vector<std::pair<std::string, std::string>> heard;
    bool entered = false;
    ConnectionSet events;
    events += friend_session.auth_succeeded.connect([&](const std::string&, const std::vector<CharacterSummary>& list) {
        if (list.empty()) friend_session.create_character(FRIEND, race, 0, 0);
        else friend_session.enter_world(list.front().id);
    });
    events += friend_session.characters_changed.connect([&](const std::vector<CharacterSummary>& list, const std::string&) {
        if (!list.empty()) friend_session.enter_world(list.front().id);
    });
    events += friend_session.login_succeeded.connect([&] { entered = true; });
    events += friend_session.chat_received.connect(
        [&](const std::string& from, const std::string& text) { heard.emplace_back(from, text); });
    ASSERT_FALSE(friend_session.connect_and_auth("127.0.0.1", port, FRIEND, "dinleyici-sifre", true));
    ASSERT_TRUE(until([&] { return entered; }, 15)) << server.output();
    wait_seconds(0.6);  // past the chat cool-down of its entry
    friend_session.send_chat("Merhaba Gezgin!");
    EXPECT_TRUE(until([&] { return client.has("[İstemci] Sohbet: Dinleyici: Merhaba Gezgin!"); }, 10))
        << client.output();

    // And the player answers, typed into its window.
    auto xdo = [&](std::vector<std::string> args) {
        std::vector<std::string> full = {"xdotool", "search", "--sync", "--name", "^Talvor$", "windowfocus", "--sync"};
        full.insert(full.end(), args.begin(), args.end());
        EXPECT_TRUE(test::run_pumping(full, pump));
        wait_seconds(0.2);
    };
    xdo({"key", "Return"});
    wait_seconds(0.5);
    for (const char* c : {"s", "e", "l", "a", "m", "space", "d", "o", "s", "t"}) xdo({"key", c});
    xdo({"key", "Return"});
    EXPECT_TRUE(until(
        [&] {
            for (const auto& [from, text] : heard)
                if (from == PLAYER && text == "selam dost") return true;
            return false;
        },
        10))
        << client.output();
    EXPECT_TRUE(until([&] { return client.has("[İstemci] Sohbet: Gezgin: selam dost"); }, 5))
        << "the sender's own log has it too";

    // Closing the client: no correction all along, and the server keeps where it walked to.
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(20, pump), 0) << client.output();
    EXPECT_TRUE(client.has("[İstemci] Çıkış: düzeltme 0")) << client.output();
    ASSERT_TRUE(until([&] { return !server.last("[Sunucu] Gezgin ayrıldı").empty(); }, 10)) << server.output();
    nlohmann::json stored;
    for (const auto& entry : fs::directory_iterator(dir / "server" / "talvor" / "server_data" / "characters")) {
        std::ifstream in(entry.path());
        nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
        if (record.is_object() && record.value("name", "") == PLAYER) stored = record;
    }
    ASSERT_TRUE(stored.is_object()) << "no character file of the player";
    const Vec3f spawn = GameData::spawn_point(race);
    const double walked = std::hypot(stored.value("x", 0.0) - spawn.x, stored.value("z", 0.0) - spawn.z);
    EXPECT_GT(walked, 1.0) << stored.dump();

    friend_session.close();
    bots.signal(SIGTERM);
    server.signal(SIGTERM);
    EXPECT_EQ(bots.wait_exit(20, pump), 0) << bots.output();
    EXPECT_EQ(server.wait_exit(20, pump), 0) << server.output();
}

}  // namespace
}  // namespace talvor
