// The load-test driver and its bots against a real GameServer on the in-memory network, on a
// manual clock stepped frame by frame.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_info.h"
#include "core/config.h"
#include "core/client_session.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/text/pcg32.h"
#include "server/game_server.h"
#include "server/server_harness.h"
#include "shared/remote_calls.h"
#include "tools/bot_group.h"
#include "tools/load_bot.h"
#include "tools/load_test.h"

namespace talvor {
namespace {

// Checks how the load-test bots are started, named, grouped, reported on, reconnected and walked.
// A test opens the server where it needs one, then builds a driver whose log lines land in
// `lines`, then steps frames and reads the bots' own fields, the log text and the server's player
// list. Clock, loop and network are shared by driver, bots and server, so nothing moves until a
// test steps a frame. The order matters: bots started before the server is open fail for good
// unless reconnecting is on. The last few tests need no loop at all and check settings, tally
// merging and the password lookup directly.
constexpr const char* CONNECT_FAILED = "Sunucuya bağlanılamadı.";
// Compared with a bot's `failed` text for equality, so it has to match the client's message letter
// for letter.
constexpr const char* WRONG_PASSWORD = "Kullanıcı adı ya da şifre hatalı.";
constexpr const char* PASSWORD = "yuk-testi-007";

// Builds a client-side Config whose environment lookup answers only for the directory URL. Every
// other variable reads as unset, so variables on the machine running the tests cannot change a
// result through this lookup.
Config make_config(std::vector<std::string> args, std::optional<std::string> directory = std::nullopt) {
    args.insert(args.begin(), "--client");
    return Config(args, Config::Platform{}, [directory](const std::string& name) -> std::optional<std::string> {
        if (name == "TLV_DIRECTORY_URL") return directory;
        return std::nullopt;
    });
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class LoadTestFixture : public ::testing::Test {
protected:
    // Takes things down from the outside in: the driver with its bots first, then the server they
    // talk to, and the directory last, once no server is left that could still be using its files.
    ~LoadTestFixture() override {
        driver.reset();
        server.reset();
        std::filesystem::remove_all(h.dir);
    }

    void start_server() {
        h.open({}, 0.0);
        run(1.0);  // clear of the clock's zero
    }

    // Builds a fresh driver over the shared loop. Assigning `config` destroys the Config the
    // previous driver was given, so a test that calls this more than once resets `driver` first.
    // `first_bot` is the number of the first bot, for runs that share one range of bots between
    // processes.
    LoadTest& start(std::vector<std::string> args, std::string password = PASSWORD, int first_bot = 1) {
        config = std::make_unique<Config>(make_config(std::move(args)));
        LoadTest::Options options;
        options.password = std::move(password);
        options.first_bot = first_bot;
        // The in-memory network keeps every bot on this loop whatever the setting says.
        options.threads = 4;
        // Called for each connection, so every link gets a client of its own on the harness
        // network.
        options.make_transport = [this] { return network.make_client(); };
        options.log = [this](const std::string& l) { lines.push_back(l); };
        driver = std::make_unique<LoadTest>(loop, *config, std::move(options));
        return *driver;
    }

    // Moves the clock and the loop by `seconds` in frames of `delta`.
    void run(double seconds, double delta = 0.05) {
        // Rounds instead of truncating, because the division can land just under a whole number:
        // 0.3 / 0.05 comes out as 5.999999999999999, which would lose the sixth frame. A length
        // that is no multiple of `delta` goes to the nearest whole number of frames.
        const long frames = std::lround(seconds / delta);
        for (long i = 0; i < frames; ++i) frame(delta);
    }
    // The clock moves before the loop steps, so whatever runs inside the step already reads the
    // new time.
    void frame(double delta) {
        clock.advance_s(delta);
        loop.step(delta);
    }

    // Picks out the headline of each report. A report also logs indented detail lines, which lack
    // this word and have to be read from `lines` itself. Clearing `lines` therefore starts the
    // count of reports afresh.
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (contains(l, "çevrimiçi")) out.push_back(l);
        return out;
    }
    // Counts what the bots believe about themselves. Tests that care about the other side compare
    // it with the server's own player list.
    int online() const {
        int n = 0;
        for (const auto& bot : driver->bots()) n += bot->online ? 1 : 0;
        return n;
    }

    // Declared first because the references below bind to its members. Since members are destroyed
    // in reverse order, it also outlives the driver, the config and the log lines.
    testing::ServerHarness h{testing::ServerHarness::Deferred{}};
    ManualClock& clock = h.clock;
    FrameLoop& loop = h.loop;
    MemoryNetwork& network = h.net;
    MultiplayerLayer& server_layer = h.server_layer;
    // A reference to the pointer and not to the server, so it stays usable before the server is
    // opened and after a test has reset it.
    std::unique_ptr<GameServer>& server = h.server;
    std::vector<std::string> lines;
    std::unique_ptr<Config> config;
    std::unique_ptr<LoadTest> driver;
};

// --- start rate --------------------------------------------------------------------------

TEST_F(LoadTestFixture, StartsTenBotsASecondWhateverTheFrameRate) {
    // Frame patterns, repeated: steady rates from 144 Hz down to 4 Hz, and an uneven mix with
    // long frames after which several bots start at once.
    const std::vector<std::vector<double>> patterns = {
        {1.0 / 144}, {1.0 / 60}, {1.0 / 20}, {0.25}, {0.01, 0.3, 0.02, 0.17}};
    // Each pattern gets its own clock, loop, network and driver, so no start credit or elapsed
    // time carries over from one frame rate to the next.
    for (const auto& pattern : patterns) {
        ManualClock c;
        FrameLoop l(c);
        Config cfg = make_config({"--loadtest=25"});
        MemoryNetwork net(l);
        LoadTest::Options options;
        options.password = PASSWORD;
        options.make_transport = [&net] { return net.make_client(); };
        options.log = [](const std::string&) {};
        LoadTest test(l, cfg, std::move(options));
        double t = 0.0;
        size_t k = 0;
        // Steps whole frames until `t` reaches `until`, so it may overshoot by part of a frame.
        // The 1e-9 keeps a sum that rounds to just under the goal from costing one more frame. `k`
        // runs on between calls, so the uneven mix continues where it left off.
        auto advance_to = [&](double until) {
            while (t < until - 1e-9) {
                const double d = pattern[k++ % pattern.size()];
                c.advance_s(d);
                l.step(d);
                t += d;
            }
        };
        advance_to(1.0);
        // The latest frame may have carried the credit just past 1 s.
        EXPECT_NEAR(static_cast<double>(test.bots().size()), 10.0 * t, 1.01) << "first frame " << pattern[0];
        // 25 bots at ten a second are due at 2.5 s. One may still be outstanding there through
        // rounding, but a tenth of a second later all must have started, and running on to 10 s
        // must not add a 26th.
        advance_to(2.5);
        EXPECT_GE(test.bots().size(), 24u) << "first frame " << pattern[0];
        advance_to(2.6);
        EXPECT_EQ(test.bots().size(), 25u) << "first frame " << pattern[0];
        EXPECT_EQ(test.to_spawn(), 0);
        advance_to(10.0);
        EXPECT_EQ(test.bots().size(), 25u);
    }
}

// --- names, races, classes and party groups ----------------------------------------------

TEST_F(LoadTestFixture, GroupsBotsByStartOrder) {
    // `races`, `classes` and `invites` are indexed by start order, one entry per bot, so each must
    // hold `count` entries.
    struct Case {
        int count;
        int party;
        std::vector<int> races;
        std::vector<int> classes;
        std::vector<std::vector<std::string>> invites;  // per bot
    };
    // With zero-based index i, the class is i % 4 in every case. The race changes from party to
    // party, (i / party) % 2, and from bot to bot when the party is 0 or 1. The first bot of a
    // party invites the others, cut off at the last bot: with 10 bots in fours, Yuk009 invites
    // only Yuk010. With 3 bots in twos, the third leads nobody and invites no one.
    const std::vector<Case> cases = {
        {4, 0, {0, 1, 0, 1}, {0, 1, 2, 3}, {{}, {}, {}, {}}},
        {5, 1, {0, 1, 0, 1, 0}, {0, 1, 2, 3, 0}, {{}, {}, {}, {}, {}}},
        {10,
         4,
         {0, 0, 0, 0, 1, 1, 1, 1, 0, 0},
         {0, 1, 2, 3, 0, 1, 2, 3, 0, 1},
         {{"Yuk002", "Yuk003", "Yuk004"}, {}, {}, {}, {"Yuk006", "Yuk007", "Yuk008"}, {}, {}, {}, {"Yuk010"}, {}}},
        {7,
         3,
         {0, 0, 0, 1, 1, 1, 0},
         {0, 1, 2, 3, 0, 1, 2},
         {{"Yuk002", "Yuk003"}, {}, {}, {"Yuk005", "Yuk006"}, {}, {}, {}}},
        {3, 2, {0, 0, 1}, {0, 1, 2}, {{"Yuk002"}, {}, {}}},
    };
    for (const auto& c : cases) {
        lines.clear();
        LoadTest& test = start({"--loadtest=" + std::to_string(c.count), "--loadtest-party=" + std::to_string(c.party),
                                "--loadtest-radius=12"});
        // Long enough for all to start at ten a second, plus a margin: 1.2 s for ten bots. No
        // server is open here, so the checks below cover only what a bot is given when it is
        // created.
        run(c.count / 10.0 + 0.2);
        ASSERT_EQ(test.bots().size(), static_cast<size_t>(c.count));
        for (int i = 0; i < c.count; ++i) {
            const LoadBot& bot = *test.bots()[i];
            SCOPED_TRACE("party " + std::to_string(c.party) + " bot " + std::to_string(i + 1));
            char name[16];
            std::snprintf(name, sizeof name, "Yuk%03d", i + 1);
            EXPECT_EQ(bot.bot_name, name);
            EXPECT_EQ(bot.name(), "Bot_" + std::to_string(i + 1));
            EXPECT_EQ(bot.race, c.races[i]);
            EXPECT_EQ(bot.cls, c.classes[i]);
            EXPECT_EQ(bot.invite_names, c.invites[i]);
            EXPECT_DOUBLE_EQ(bot.radius, 12.0);
        }
        // Has to go before the next `start()` replaces the Config this driver was built from.
        driver.reset();
    }
}

// Race, class and party follow from the bot's number in the whole range, not from its place in
// this process. Bot 7 has zero-based index 6, so with parties of four it is in the second party (6
// / 4 = 1, race 1) and has class 6 % 4 = 2.
TEST_F(LoadTestFixture, FirstBotNumberShiftsNamesGroupsAndKeepsInvitationsInsideTheRange) {
    // The second of two processes sharing 12 bots: numbers 7 to 12, parties of four.
    LoadTest& test = start({"--loadtest=6", "--loadtest-party=4"}, PASSWORD, 7);
    run(0.8);
    // No workers, although `start()` asks for four threads: on the in-memory network the bots all
    // stay on the test's loop.
    EXPECT_EQ(test.worker_count(), 0);
    ASSERT_EQ(test.bots().size(), 6u);
    std::vector<std::string> names;
    std::vector<int> races;
    std::vector<int> classes;
    for (const auto& bot : test.bots()) {
        names.push_back(bot->bot_name);
        races.push_back(bot->race);
        classes.push_back(bot->cls);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Yuk007", "Yuk008", "Yuk009", "Yuk010", "Yuk011", "Yuk012"}));
    EXPECT_EQ(test.bots()[0]->name(), "Bot_7");
    EXPECT_EQ(races, (std::vector<int>{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(classes, (std::vector<int>{2, 3, 0, 1, 2, 3}));
    EXPECT_TRUE(test.bots()[0]->invite_names.empty()) << "bots 5 to 8 lead from bot 5, in the other process";
    // Index 2 is bot 9, which opens the party of 9 to 12 and so invites the three after it.
    EXPECT_EQ(test.bots()[2]->invite_names, (std::vector<std::string>{"Yuk010", "Yuk011", "Yuk012"}));
}

// The three digits are a minimum width, so the number simply grows to four from 1000 on. At ten a
// second, 1001 bots need 100.1 s, and frames of 0.1 s halve the number of steps.
TEST_F(LoadTestFixture, NamesKeepThreeDigitsUntilTheThousandthBot) {
    LoadTest& test = start({"--loadtest=1001"});
    run(100.2, 0.1);
    ASSERT_EQ(test.bots().size(), 1001u);
    EXPECT_EQ(test.bots()[998]->bot_name, "Yuk999");
    EXPECT_EQ(test.bots()[999]->bot_name, "Yuk1000");
    EXPECT_EQ(test.bots()[1000]->name(), "Bot_1001");
}

// --- opening lines and reports -----------------------------------------------------------

TEST_F(LoadTestFixture, OpeningLinesNameTheTarget) {
    // `directory` is the value of the directory variable. It is set in some cases to show that the
    // load test does not take its target from there.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> directory;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"--loadtest=3", "--address=127.0.0.1", "--port=7000"},
         "https://127.0.0.1/adres",
         {"[Yük] 3 bot bağlanacak -> 127.0.0.1:7000 (alan yarıçapı 30 m)"}},
        {{"--loadtest=2", "--address=ws://127.0.0.1:8080", "--loadtest-radius=12.6"},
         std::nullopt,
         {"[Yük] 2 bot bağlanacak -> ws://127.0.0.1:8080 (alan yarıçapı 13 m)"}},
        // The port in the address wins over --port, as on the login screen.
        {{"--loadtest=15", "--address=127.0.0.1:17931", "--port=7000", "--loadtest-radius=6"},
         std::nullopt,
         {"[Yük] 15 bot bağlanacak -> 127.0.0.1:17931 (alan yarıçapı 6 m)"}},
        {{"--loadtest=4", "--address=:9000"},
         std::nullopt,
         {"[Yük] 4 bot bağlanacak -> 127.0.0.1:9000 (alan yarıçapı 30 m)"}},
        {{"--loadtest=5"},
         "https://127.0.0.1/adres",
         {"[Yük] --address verilmedi; yerel sunucu kullanılıyor (127.0.0.1:7777)",
          "[Yük] 5 bot bağlanacak -> 127.0.0.1:7777 (alan yarıçapı 30 m)"}},
        {{"--loadtest=1", "--ws"},
         "https://127.0.0.1/adres",
         {"[Yük] --address verilmedi; yerel sunucu kullanılıyor (127.0.0.1:8080)",
          "[Yük] 1 bot bağlanacak -> 127.0.0.1:8080 (alan yarıçapı 30 m)"}},
    };
    for (const auto& c : cases) {
        Config cfg = make_config(c.args, c.directory);
        std::vector<std::string> out;
        LoadTest::Options options;
        options.log = [&out](const std::string& l) { out.push_back(l); };
        // The lines are logged by the constructor, since the loop is not stepped before they are
        // compared. For the same reason the options need no transport here: no bot gets to start.
        LoadTest test(loop, cfg, std::move(options));
        EXPECT_EQ(out, c.expected);
    }
}

// With no bots there is nothing to divide by, and the averages must still print as 0.0. Frames of
// 0.5 s give the FPS of 2, and the list of layers is left empty after its label.
TEST_F(LoadTestFixture, ReportWithNoBotOnlineShowsZeroAverages) {
    start({"--loadtest=0"});
    run(5.0, 0.5);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0],
              "[Yük] çevrimiçi 0/0 | ort. görünen 0.0 | bot başı snapshot 0.00 KB/s (0.0 paket/s) | düzeltme 0 | FPS 2");
    EXPECT_EQ(lines.back(), "[Yük]   partide 0 | katmanlar ");
    run(10.0, 0.5);
    EXPECT_EQ(reports().size(), 3u) << "a report every 5 s, for ever";
}

// All 25 bots have started by about 2.5 s, so the first report at 5 s already counts every one of
// them. The extra 0.1 s makes sure the frame with that report is included.
TEST_F(LoadTestFixture, NoServerListeningFailsEveryBotUnderOneReason) {
    start({"--loadtest=25"});
    run(5.1);
    ASSERT_EQ(driver->bots().size(), 25u);
    for (const auto& bot : driver->bots()) {
        EXPECT_FALSE(bot->online);
        EXPECT_EQ(bot->failed, CONNECT_FAILED);
    }
    ASSERT_FALSE(reports().empty());
    EXPECT_EQ(reports().back(),
              "[Yük] çevrimiçi 0/25 | ort. görünen 0.0 | bot başı snapshot 0.00 KB/s (0.0 paket/s) | düzeltme 0 | "
              "FPS 20 | hatalar: {\"Sunucuya bağlanılamadı.\": 25}");
    // A failure is final: no bot comes back, and later reports stay the same.
    run(10.0);
    for (const auto& bot : driver->bots()) EXPECT_EQ(bot->failed, CONNECT_FAILED);
    EXPECT_EQ(reports().back(), reports().front());
}

// --- against a real server ---------------------------------------------------------------

TEST_F(LoadTestFixture, PartyBotsGoOnlineFormTheirPartiesAndWalkWithoutCorrections) {
    start_server();
    start({"--loadtest=10", "--loadtest-party=4", "--loadtest-radius=25"});
    run(12.0);
    ASSERT_EQ(online(), 10) << (driver->bots()[0]->failed);
    std::vector<int64_t> sizes;
    for (const auto& bot : driver->bots()) sizes.push_back(bot->party_size);
    // Ten bots in parties of four make groups of 4, 4 and 2, and each bot holds the size of its
    // own group, in start order.
    EXPECT_EQ(sizes, (std::vector<int64_t>{4, 4, 4, 4, 4, 4, 4, 4, 2, 2}));
    for (const auto& bot : driver->bots()) {
        EXPECT_GT(bot->layer, 0);
        EXPECT_GT(bot->visible_count, 0) << bot->bot_name;
    }

    // A full 5 s window with everyone online and in a party; stop right after its report.
    lines.clear();
    run(0.2);
    lines.clear();
    // Stops on the very frame that reports, so `lines` holds that report and nothing after it. The
    // limit of 200 frames is 10 s, twice the report interval: if no report comes, the next check
    // fails instead of the loop running on.
    for (int i = 0; i < 200 && reports().empty(); ++i) frame(0.05);
    ASSERT_EQ(reports().size(), 1u);
    const std::string report = reports()[0];
    EXPECT_TRUE(report.starts_with("[Yük] çevrimiçi 10/10 | ort. görünen ")) << report;
    EXPECT_TRUE(contains(report, "| düzeltme 0 | FPS 20")) << report;
    EXPECT_FALSE(contains(report, "hatalar")) << report;
    EXPECT_FALSE(contains(report, "snapshot 0.00 KB/s")) << report;
    // The headline, the party and layer counts, and the snapshot figures for walkers, in this
    // order; the checks below rely on the positions.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("[Yük]   partide 10 | katmanlar K")) << lines[1];
    // Bots send every 50 ms frame here and the server ticks every frame: each tick carries
    // every walker's new position, and no walker's entries are three ticks apart.
    float rate = 0;
    float lowest = 0;
    int longest = 0;
    int late = -1;
    // sscanf returns the number of values it filled, so 4 means the wording matched as far as the
    // last number.
    ASSERT_EQ(std::sscanf(lines[2].c_str(),
                          "[Yük]   yürüyen oyuncudan snapshot %f/s (en düşük bot %f/s) | en uzun ara %d ms | "
                          "150 ms ve üstü ara %d",
                          &rate, &lowest, &longest, &late),
              4)
        << lines[2];
    // At 50 ms a frame the ideal is 20 a second. The lowest bot gets a little more room, and a gap
    // of 100 ms allows one missed frame, while 150 ms would be two in a row.
    EXPECT_GT(rate, 19.0f) << lines[2];
    EXPECT_GT(lowest, 18.0f) << lines[2];
    EXPECT_LE(longest, 100) << lines[2];
    EXPECT_EQ(late, 0) << lines[2];

    // Half the snapshots lost on the way: ticks are missed, and the gaps show it.
    network.set_options({.state_loss = 0.5});
    lines.clear();
    for (int i = 0; i < 200 && reports().empty(); ++i) frame(0.05);
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(std::sscanf(lines[2].c_str(),
                          "[Yük]   yürüyen oyuncudan snapshot %f/s (en düşük bot %f/s) | en uzun ara %d ms | "
                          "150 ms ve üstü ara %d",
                          &rate, &lowest, &longest, &late),
              4)
        << lines[2];
    EXPECT_LT(rate, 15.0f) << lines[2];
    EXPECT_GE(longest, 150) << lines[2];
    EXPECT_GT(late, 10) << lines[2];
    // The counters start afresh with each report.
    for (const auto& bot : driver->bots()) {
        EXPECT_EQ(bot->snapshot_bytes, 0);
        EXPECT_EQ(bot->snapshot_packets, 0);
    }
    for (const auto& bot : driver->bots()) EXPECT_TRUE(bot->failed.empty());
}

// Cuts two of four bots' links; `reconnect` says whether they come back.
TEST_F(LoadTestFixture, LostLinksFailTheBotsUnlessTheyAreToComeBack) {
    start_server();
    // The second round starts at bot 5, so it uses names the first round has not registered.
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect);
        // Does nothing in the first round. In the second, the driver goes and the server gets a
        // second to drop its four players, so the count of players below covers only the new bots.
        driver.reset();
        run(1.0);
        lines.clear();
        std::vector<std::string> args{"--loadtest=4"};
        if (reconnect) args.push_back("--loadtest-reconnect");
        start(args, PASSWORD, reconnect ? 5 : 1);
        run(4.0);
        ASSERT_EQ(online(), 4);
        ASSERT_EQ(server->players().size(), 4u);
        // The ids are collected first and cut afterwards, so that the player map is not being
        // walked while its players lose their links.
        std::vector<PeerId> cut;
        for (const auto& [id, p] : server->players())
            if (cut.size() < 2) cut.push_back(id);
        for (PeerId id : cut) network.cut(id);
        // A single frame is enough for a cut bot to notice that it is offline, whether or not it
        // will try again.
        frame(0.05);
        EXPECT_EQ(online(), 2);
        // Back within the longest delay, not before the shortest.
        run(LoadBot::RECONNECT_DELAY_MIN - 0.1);
        EXPECT_EQ(online(), 2);
        run(LoadBot::RECONNECT_DELAY_MAX + 1.0);
        // One whole interval more, so that the last report was written after any return has
        // happened.
        run(LoadTest::REPORT_INTERVAL);
        const std::string report = reports().back();
        if (!reconnect) {
            EXPECT_EQ(online(), 2);
            EXPECT_TRUE(contains(report, "hatalar: {\"Sunucu bağlantısı koptu.\": 2}")) << report;
            EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const auto& l) { return contains(l, "kopan"); }));
            continue;
        }
        EXPECT_EQ(online(), 4);
        EXPECT_EQ(server->players().size(), 4u);
        EXPECT_TRUE(contains(report, "çevrimiçi 4/4")) << report;
        EXPECT_FALSE(contains(report, "hatalar")) << report;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const auto& l) { return contains(l, "[Yük]   bağlantısı kopan 2 | geri dönen 2 | son dönüş 2"); }));
        int64_t lost = 0, back = 0;
        for (const auto& bot : driver->bots()) {
            lost += bot->links_lost;
            back += bot->returns;
            EXPECT_TRUE(bot->failed.empty()) << bot->failed;
        }
        // The totals are taken over all bots, because which two were cut depends on the order of
        // the server's player map.
        EXPECT_EQ(lost, 2);
        EXPECT_EQ(back, 2);

        // A kick stays final even so.
        ASSERT_TRUE(rpc::send(server_layer, server->players().begin()->first, rpc::LoginRejected{"Atıldın."}));
        run(LoadBot::RECONNECT_DELAY_MAX + 1.0);
        EXPECT_EQ(online(), 3);
        run(LoadTest::REPORT_INTERVAL);
        EXPECT_TRUE(contains(reports().back(), "hatalar: {\"Atıldın.\": 1}")) << reports().back();
    }
}

TEST_F(LoadTestFixture, ReturningBotKeepsTryingWhileTheServerCannotBeReached) {
    start_server();
    config = std::make_unique<Config>(make_config({"--loadtest=1", "--loadtest-reconnect"}));
    MemoryNetwork nowhere(loop);  // no server: every link to it fails
    bool reachable = true;
    LoadTest::Options options;
    options.password = PASSWORD;
    // Asked again for each attempt to connect, so flipping `reachable` decides where the next
    // attempt goes without touching a link that already exists.
    options.make_transport = [&] { return reachable ? network.make_client() : nowhere.make_client(); };
    options.log = [this](const std::string& l) { lines.push_back(l); };
    driver = std::make_unique<LoadTest>(loop, *config, std::move(options));
    run(2.0);
    ASSERT_EQ(online(), 1);
    reachable = false;
    network.cut(server->players().begin()->first);
    // The bot is off the network the whole time. It must stay offline without a `failed` reason,
    // since a reason would be final.
    run(10.0);
    const LoadBot& bot = *driver->bots()[0];
    EXPECT_FALSE(bot.online);
    EXPECT_TRUE(bot.failed.empty()) << bot.failed;
    reachable = true;
    run(LoadBot::RECONNECT_DELAY_MAX + 1.0);
    EXPECT_TRUE(bot.online);
    // Attempts that fail while the server is out of reach count neither as lost links nor as
    // returns: one cut and one success give 1 and 1.
    EXPECT_EQ(bot.links_lost, 1);
    EXPECT_EQ(bot.returns, 1);
}

TEST_F(LoadTestFixture, SecondRunLogsTheBotsIntoTheirCharacters) {
    start_server();
    start({"--loadtest=4"});
    run(4.0);
    ASSERT_EQ(online(), 4);
    std::vector<int64_t> first_ids;
    // Character ids are what can be compared between the runs; the peers are new in the second
    // one, so the lists are sorted before they are compared.
    for (const auto& [id, p] : server->players()) first_ids.push_back(p->char_id);
    driver.reset();
    run(1.0);
    ASSERT_TRUE(server->players().empty());

    // The refused registration is followed by the login on the same connection.
    int connections = 0;
    // Counts links as the server sees them. Four for four bots means that none opened a second
    // connection for its login.
    Connection counting = server_layer.peer_connected.connect([&](PeerId) { ++connections; });
    start({"--loadtest=4"});
    run(4.0);
    EXPECT_EQ(online(), 4);
    EXPECT_EQ(connections, 4);
    std::vector<int64_t> second_ids;
    for (const auto& [id, p] : server->players()) second_ids.push_back(p->char_id);
    std::sort(first_ids.begin(), first_ids.end());
    std::sort(second_ids.begin(), second_ids.end());
    EXPECT_EQ(second_ids, first_ids) << "the same characters, none created";
    for (const auto& bot : driver->bots()) EXPECT_TRUE(bot->failed.empty()) << bot->failed;
}

TEST_F(LoadTestFixture, AccountWithAnotherPasswordFailsOnlyThatBot) {
    start_server();
    {
        // Someone else holds the second bot's name.
        MultiplayerLayer layer(loop);
        ClientSession other(loop, layer);
        bool authenticated = false;
        Connection c = other.auth_succeeded.connect(
            [&](const std::string&, const std::vector<CharacterSummary>&) { authenticated = true; });
        // The call only begins the attempt, and its result comes later through `auth_succeeded`,
        // hence the frames run before the flag is checked.
        ASSERT_FALSE(other.connect_and_auth_with(network.make_client(), "Yuk002", "baska-sifre-123", true));
        run(0.5);
        ASSERT_TRUE(authenticated);
        // The other session leaves, and the server gets time to handle it, before the bots start.
        // What the second bot then meets is only the taken name with a different password.
        other.close();
        run(0.5);
    }
    start({"--loadtest=3"});
    run(5.1);
    EXPECT_TRUE(driver->bots()[0]->online);
    EXPECT_FALSE(driver->bots()[1]->online);
    EXPECT_EQ(driver->bots()[1]->failed, WRONG_PASSWORD);
    EXPECT_TRUE(driver->bots()[2]->online);
    ASSERT_FALSE(reports().empty());
    EXPECT_TRUE(reports().back().starts_with("[Yük] çevrimiçi 2/3 |")) << reports().back();
    EXPECT_TRUE(reports().back().ends_with(" | hatalar: {\"Kullanıcı adı ya da şifre hatalı.\": 1}"))
        << reports().back();
}

TEST_F(LoadTestFixture, FailureReasonsAreListedInTheOrderFirstMet) {
    start_server();
    start({"--loadtest=3"});
    run(3.0);
    ASSERT_EQ(online(), 3);
    // The server goes away: every bot loses its connection.
    server.reset();
    server_layer.install(nullptr);
    run(0.5);
    for (const auto& bot : driver->bots()) EXPECT_FALSE(bot->online);
    // Two more reasons, set by hand so that the order in which they are met is known.
    driver->bots()[1]->failed = "önce";
    // Set after bot 1's reason but expected before it in the report: the reasons are gathered by
    // going through the bots in start order, not by the time at which they failed.
    driver->bots()[0]->failed = "sonra";
    lines.clear();
    run(5.1);
    ASSERT_FALSE(reports().empty());
    const std::string report = reports().back();
    const std::string lost = driver->bots()[2]->failed;
    EXPECT_FALSE(lost.empty());
    EXPECT_TRUE(report.ends_with(" | hatalar: {\"sonra\": 1, \"önce\": 1, \"" + lost + "\": 1}")) << report;
}

// --- one bot's walk ----------------------------------------------------------------------

class OneBotFixture : public LoadTestFixture {
protected:
    // Opens the server and returns the only bot, already logged in. It uses EXPECT because the
    // fatal ASSERT macros can only be used in functions returning void. The reference is good
    // until `driver` is reset.
    LoadBot& bring_online(double radius = 20.0) {
        start_server();
        start({"--loadtest=1", "--loadtest-radius=" + std::to_string(radius)});
        run(1.0);
        LoadBot& bot = *driver->bots().at(0);
        EXPECT_TRUE(bot.online) << bot.failed;
        return bot;
    }
};

TEST_F(OneBotFixture, WalksTargetsOnTheDiscPausingAtSomeArrivalsAndSendsAtTheRightRate) {
    LoadBot& bot = bring_online(8.0);
    // Walk until the first target is reached: from then on the bot stays on the disc.
    Vec3f last_target = bot.target;
    // The bot may appear outside the disc, so the distance checks can only begin after its first
    // arrival. It gets 400 frames, or 20 s, for that.
    for (int i = 0; i < 400 && bot.target == last_target; ++i) frame(0.05);
    ASSERT_NE(bot.target, last_target) << "first target never reached";

    const float height = bot.pos.y;
    int64_t corrections = 0;
    Connection counted = bot.session().position_corrected.connect([&](Vec3f) { ++corrections; });
    int arrivals = 0;
    int pauses = 0;
    // The current still stretch: its length, the targets picked in it and the states the
    // server got in it after its first frame (which still carries the last walking state).
    double still = 0.0;
    int still_targets = 0;
    uint64_t still_frames = 0;
    double walk_time = 0.0;
    uint64_t walk_frames = 0;
    double idle_time = 0.0;
    uint64_t idle_frames = 0;
    uint64_t frames_before = server_layer.stats().frames_received;
    Vec3f prev = bot.pos;
    last_target = bot.target;
    // Ten minutes at 20 frames a second, which gives enough arrivals for the estimates at the end.
    for (int i = 0; i < 20 * 600; ++i) {
        frame(0.05);
        const uint64_t received = server_layer.stats().frames_received - frames_before;
        frames_before += received;
        const bool new_target = !(bot.target == last_target);
        arrivals += new_target ? 1 : 0;
        // The first frame with movement closes a still stretch. Positions are compared exactly, as
        // a pausing bot does not move at all.
        if (!(bot.pos == prev)) {
            // A stop of a frame or two is an arrival that went straight on to a new target. A
            // longer one is a pause, or now and then two, when a new target lay within reach.
            if (still > 1.0) {
                ++pauses;
                // A pause lasts from 2 to 8 s. When several follow each other without a step
                // between them, the upper limit grows with the number of targets picked; the small
                // margins cover whole frames.
                EXPECT_GE(still, 2.0 - 0.1);
                EXPECT_LE(still, 8.0 * still_targets + 0.15);
                // The first still frame is left out of the time because its states are left out of
                // the count. A stop of 3 s, 60 frames, adds 2.95 s and the states of 59 frames.
                idle_time += still - 0.05;
                idle_frames += still_frames;
            }
            still = 0.0;
            still_targets = 0;
            still_frames = 0;
            walk_time += 0.05;
            walk_frames += received;
        } else {
            if (still > 0.0) still_frames += received;
            still += 0.05;
            still_targets += new_target ? 1 : 0;
        }
        last_target = bot.target;
        prev = bot.pos;
        EXPECT_LE(std::hypot(bot.pos.x, bot.pos.z), 8.0 + 1e-3);
        EXPECT_LE(std::hypot(bot.target.x, bot.target.z), 8.0 + 1e-3);
        EXPECT_EQ(bot.pos.y, height);
        EXPECT_EQ(bot.target.y, height);
    }
    EXPECT_EQ(corrections, 0);
    ASSERT_GT(arrivals, 40);
    // Each pause ends in a new target, so pauses / arrivals estimates the 40 % idle chance.
    EXPECT_NEAR(static_cast<double>(pauses) / arrivals, 0.4, 0.15) << pauses << " of " << arrivals;
    ASSERT_GT(idle_time, 30.0);
    ASSERT_GT(walk_time, 30.0);
    // A walking bot sends about 20 states a second and a pausing one about 1, so the two kinds of
    // time have to be kept apart. Stops of up to a second count towards neither.
    EXPECT_NEAR(walk_frames / walk_time, 20.0, 1.0);
    EXPECT_NEAR(idle_frames / idle_time, 1.0, 0.15);
}

TEST_F(OneBotFixture, CorrectionMovesTheBotBackAndItWalksOnToTheSameTarget) {
    LoadBot& bot = bring_online();
    run(1.0);
    std::vector<Vec3f> corrected;
    Vec3f target_then;
    Connection seen = bot.session().position_corrected.connect([&](Vec3f p) {
        EXPECT_EQ(bot.pos, p);  // the bot's own listener ran first
        corrected.push_back(p);
        target_then = bot.target;
    });
    // Drift far beyond the speed budget between two sends.
    const Vec3f target = bot.target;
    // Moves only the bot's own idea of where it is. The server learns of the jump with the next
    // state and answers with a correction.
    bot.pos.x += 80.0f;
    run(0.3);
    ASSERT_FALSE(corrected.empty());
    // The bot may have walked on since the last correction, but for no longer than the 0.3 s just
    // run: at 0.9 * 6.0 = 5.4 m/s that is at most 1.62 m.
    EXPECT_LT(std::hypot(corrected.back().x - bot.pos.x, corrected.back().z - bot.pos.z), 0.9 * 6.0 * 0.3 + 1e-3);
    if (target_then == target) {
        // Still on its way: it heads for the same target from the corrected position.
        EXPECT_EQ(bot.target, target);
    }
    const size_t after = corrected.size();
    run(3.0);
    EXPECT_EQ(corrected.size(), after) << "walking on from the corrected position stays within budget";
}

TEST_F(OneBotFixture, SameNameDrawsTheSameTargets) {
    // Gathers each new target over 30 s, beginning with the one the bot already has. A target
    // equal to the one before it is not added again.
    auto targets = [this](LoadBot& bot) {
        std::vector<std::pair<float, float>> out{{bot.target.x, bot.target.z}};
        for (int i = 0; i < 30 * 20; ++i) {
            frame(0.05);
            if (out.back() != std::pair{bot.target.x, bot.target.z}) out.emplace_back(bot.target.x, bot.target.z);
        }
        return out;
    };
    auto first = targets(bring_online());
    driver.reset();
    run(1.0);
    // Calls `start()` directly because the server is still running and `bring_online()` would open
    // it a second time. Name and radius must be the same as before.
    start({"--loadtest=1", "--loadtest-radius=" + std::to_string(20.0)});
    run(1.0);
    ASSERT_TRUE(driver->bots().at(0)->online);
    auto second = targets(*driver->bots().at(0));
    // The two runs may get through a different number of targets in the same time, so only the
    // part both reached is compared. At least four are needed for the match to mean anything.
    const size_t n = std::min(first.size(), second.size());
    ASSERT_GT(n, 3u);
    EXPECT_EQ(std::vector(first.begin(), first.begin() + n), std::vector(second.begin(), second.begin() + n));
}

TEST_F(OneBotFixture, WalkingBotSendsAtTheSendRateWhateverTheFramesAndNoBurstAfterALongFrame) {
    LoadBot& bot = bring_online();
    // A target always 10 m ahead: the bot walks all through, so every slot carries a state.
    float heading = 1.0f;
    auto keep_walking = [&] { bot.target = Vec3f{bot.pos.x + 10.0f * heading, bot.pos.y, bot.pos.z}; };
    // The states the server got in each frame: those the bot sent in the frame before.
    auto step = [&](double delta) {
        keep_walking();
        const uint64_t before = server_layer.stats().frames_received;
        frame(delta);
        return server_layer.stats().frames_received - before;
    };
    for (int i = 0; i < 20 * 9; ++i) step(0.05);  // past any pause it began with

    // A fixed seed, so the uneven frame lengths are the same in each run of the test.
    Pcg32 rng(27);
    struct Case {
        const char* name;
        std::function<double()> next;
    };
    // Rates that do not divide evenly into 50 ms are the hard ones. A bot that just waited for 50
    // ms since its last state would send on every second frame at 30 Hz, 15 a second, and on every
    // eighth at 144 Hz, 18 a second. Both fall outside the tolerance.
    const std::vector<Case> cases = {
        {"60 Hz", [] { return 1.0 / 60; }},
        {"about 60 Hz, 16 to 17.3 ms", [&] { return rng.uniform(0.016, 0.0173); }},
        {"144 Hz", [] { return 1.0 / 144; }},
        {"30 Hz", [] { return 1.0 / 30; }},
        {"uneven, 8 to 25 ms", [&] { return rng.uniform(0.008, 0.025); }},
        {"uneven, 4 to 40 ms", [&] { return rng.uniform(0.004, 0.040); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heading = -heading;  // back and forth, to stay near the origin
        // Not counted: the states that arrive in this frame were sent in the last frame of the
        // case before.
        step(c.next());
        double seconds = 0.0;
        uint64_t states = 0;
        while (seconds < 10.0) {
            const double d = c.next();
            states += step(d);
            seconds += d;
        }
        EXPECT_NEAR(static_cast<double>(states) / seconds, GameConstants::CLIENT_SEND_RATE, 1.0);
    }

    // A stall of half a second: one state for it, then the usual spacing, not a burst that
    // makes up the missed slots.
    for (int i = 0; i < 60; ++i) step(1.0 / 60);
    step(0.5);
    std::vector<uint64_t> after;
    for (int i = 0; i < 61; ++i) after.push_back(step(1.0 / 60));
    // States arrive one frame after they are sent, so the first entry holds what the bot sent
    // during the stall.
    EXPECT_LE(after[0], 1u) << "the long frame's own state";
    for (size_t i = 0; i + 1 < after.size(); ++i)
        EXPECT_LE(after[i] + after[i + 1], 1u) << "states in two frames in a row, " << i << " frames after the stall";
    uint64_t second = 0;
    // Starts at 1 to leave out the stall's own state. The remaining 60 frames at 60 Hz make
    // exactly one second.
    for (size_t i = 1; i < after.size(); ++i) second += after[i];
    EXPECT_NEAR(static_cast<double>(second), GameConstants::CLIENT_SEND_RATE, 1.0);
}

TEST(LoadTestSettings, ThreadsAndFirstBotTakeOnlyWholeNumbersInRange) {
    struct Case {
        std::optional<std::string> value;
        int threads;
        int first_bot;
    };
    // Both settings read the same text but differ in range. Threads stop at 64, so 65 falls back
    // to the default, while the first bot number takes 65 and 2001. Signs, trailing letters,
    // leading spaces, zero and a number too large for an int fall back in both.
    for (const Case& c : {Case{std::nullopt, LoadTest::DEFAULT_THREADS, 1}, Case{"", LoadTest::DEFAULT_THREADS, 1},
                          Case{"1", 1, 1}, Case{"3", 3, 3}, Case{"64", 64, 64}, Case{"65", LoadTest::DEFAULT_THREADS, 65},
                          Case{"0", LoadTest::DEFAULT_THREADS, 1}, Case{"-2", LoadTest::DEFAULT_THREADS, 1},
                          Case{"4x", LoadTest::DEFAULT_THREADS, 1}, Case{" 4", LoadTest::DEFAULT_THREADS, 1},
                          Case{"2001", LoadTest::DEFAULT_THREADS, 2001},
                          Case{"99999999999", LoadTest::DEFAULT_THREADS, 1}}) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Gives the same value whatever variable is asked for, so one table serves both settings.
        const auto env = [&](const std::string&) { return c.value; };
        EXPECT_EQ(LoadTest::thread_setting(env), c.threads);
        EXPECT_EQ(LoadTest::first_bot_setting(env), c.first_bot);
    }
}

TEST(BotTallyMerge, KeepsStartOrderAcrossWorkersAndTakesTheSlowestLoop) {
    // Bots are dealt in turn: worker A holds 0, 2, 4, worker B 1, 3, 5.
    BotTally a;
    a.started = 3;
    a.online = 1;
    a.layers = {{1, 1}};
    // The number beside each reason is the bot's place in the overall start order, which lets the
    // merge restore that order across workers.
    a.failures = {{2, "sonra"}, {4, "önce"}};
    a.fps = 58.0;
    a.longest_walk_gap = 0.1;
    a.lowest_walk_rate = 17.0;
    BotTally b;
    b.started = 3;
    b.online = 2;
    b.layers = {{1, 1}, {2, 1}};
    b.failures = {{1, "önce"}};
    b.fps = 60.0;
    b.longest_walk_gap = 0.2;
    BotTally all;
    all.fps = 61.0;  // the driver's own loop
    all.merge(a);
    all.merge(b);
    EXPECT_EQ(all.started, 6);
    EXPECT_EQ(all.online, 3);
    EXPECT_EQ(all.layers, (std::map<int64_t, int>{{1, 2}, {2, 1}}));
    // In start order the reasons are önce (1), sonra (2) and önce (4), so önce comes first with 2,
    // although worker A, which was merged first, begins with sonra.
    EXPECT_EQ(all.failure_counts(), (std::vector<std::pair<std::string, int>>{{"önce", 2}, {"sonra", 1}}));
    // The lowest of 61, 58 and 60: one slow loop must show up and not be averaged away. The
    // longest gap goes the other way and takes the largest.
    EXPECT_DOUBLE_EQ(all.fps, 58.0);
    EXPECT_DOUBLE_EQ(all.longest_walk_gap, 0.2);
    EXPECT_DOUBLE_EQ(all.lowest_walk_rate, 17.0) << "a worker with no measured bot does not count";
}

TEST(LoadTestPassword, BuiltInUnlessTheEnvironmentNamesOne) {
    EXPECT_EQ(LoadTest::bot_password([](const std::string&) { return std::nullopt; }), build::BOT_PASSWORD);
    // Answers for this one name only, so the test also pins which variable is read.
    EXPECT_EQ(LoadTest::bot_password([](const std::string& name) -> std::optional<std::string> {
                  if (name == "TLV_BOT_PASSWORD") return "baska-bir-sifre";
                  return std::nullopt;
              }),
              "baska-bir-sifre");
}

}  // namespace
}  // namespace talvor
