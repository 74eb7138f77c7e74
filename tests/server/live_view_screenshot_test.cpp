// The live view as an operator sees it: headless Chromium (Debian's chromium) loads the page
// from the admin endpoint of a server with 100 players in two layers, takes a screenshot, and
// the test finds the two maps in it and a dot of the right race's colour where each player is.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "server/admin_server.h"
#include "server/live_view.h"
#include "server_harness.h"
#include "support/temp_dir.h"

// POSIX leaves the declaration of environ to the program. It must stand outside the namespaces to
// name the C library's variable, which is handed to the browser process below.
extern char** environ;

namespace talvor {
namespace {

using testing::ServerHarness;

// Pixels lie row by row from the top, three bytes each without padding: in an image 10 wide, pixel
// (2, 1) starts at byte (10 + 2) * 3 = 36. at does not check its arguments, so callers stay inside
// the image.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    std::array<int, 3> at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Reads a PNG through ImageMagick's convert as binary PPM.
std::optional<Image> read_png(const std::filesystem::path& png) {
    // The depth of 8 forces one byte per colour sample, which the size calculation below relies
    // on.
    const std::string command = "convert '" + png.string() + "' -depth 8 ppm:- 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, n);
    // popen succeeds once a shell starts, so a failed conversion shows only in the exit status
    // here. The pipe is read to its end first, so that convert can finish writing.
    if (pclose(p) != 0) return std::nullopt;
    Image img;
    int maxval = 0;
    int offset = 0;
    // %n stores how many characters the header took and is not counted in the result, hence 3.
    // Parsing stops after the third number, before the binary pixels.
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &img.width, &img.height, &maxval, &offset) != 3 || maxval != 255)
        return std::nullopt;
    // One whitespace byte separates the header from the pixels. For a header of "P6 1280 1000 255"
    // offset is 16 and the pixels start at byte 17.
    const size_t start = static_cast<size_t>(offset) + 1;
    const size_t size = static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3;
    // Output cut short is refused here, so that the copy and later calls of at stay within the
    // data.
    if (data.size() < start + size) return std::nullopt;
    img.rgb.assign(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(start + size));
    return img;
}

// Turns channels from 0 to 1 into bytes, rounding to nearest: 0.5 becomes 127.5 and then 128.
std::array<int, 3> colour_of(const Color& c) {
    auto byte = [](float v) { return static_cast<int>(std::lround(v * 255.0f)); };
    return {byte(c.r), byte(c.g), byte(c.b)};
}

// Each channel may differ by up to the tolerance on its own, which leaves room for small
// differences in how a dot is drawn.
bool near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance = 12) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// Since both ends belong to the rectangle, its width is right - left + 1.
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;  // inclusive
};

// The maps: runs of columns holding the map's background colour, each with its rows.
std::vector<Rect> find_maps(const Image& img, const std::array<int, 3>& bg) {
    // The first pass counts background pixels per column. Columns with fewer than 20 can't start a
    // map, which keeps out stray pixels of that colour.
    std::vector<int> columns(static_cast<size_t>(img.width), 0);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (img.at(x, y) == bg) ++columns[static_cast<size_t>(x)];
    std::vector<Rect> maps;
    for (int x = 0; x < img.width;) {
        if (columns[static_cast<size_t>(x)] < 20) {
            ++x;
            continue;
        }
        // Top and bottom start out reversed, so the first background pixel found sets both through
        // min and max.
        Rect r{x, img.height, x, -1};
        // A grid line is a column or two of another colour inside a map.
        int gap = 0;
        // The run goes on across up to three thin columns and ends at the fourth. right moves only
        // on full columns, so the gap after a map is not counted as part of it.
        for (; x < img.width && gap <= 3; ++x) {
            if (columns[static_cast<size_t>(x)] >= 20) {
                r.right = x;
                gap = 0;
            } else {
                ++gap;
            }
        }
        for (int y = 0; y < img.height; ++y)
            for (int cx = r.left; cx <= r.right; ++cx)
                if (img.at(cx, y) == bg) {
                    r.top = std::min(r.top, y);
                    r.bottom = std::max(r.bottom, y);
                }
        // Narrow patches of the same colour are dropped. The scan runs from left to right, so the
        // maps come out in that order, and the test takes the first as layer 1.
        if (r.right - r.left > 100) maps.push_back(r);
    }
    return maps;
}

// Returns the first path that may be executed, or null. The paths are string literals, so the
// pointer stays valid.
const char* find_chromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

TEST(LiveViewScreenshot, HundredPlayersInTwoLayersShowAsDotsWhereTheyAre) {
    const char* chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's convert is missing";

    ServerHarness h;
    struct Placed {
        int layer;
        int race;
        float x;
        float z;
    };
    // Remembers where each player was put, as the list to check the picture against.
    std::vector<Placed> placed;
    PeerId next = 5000;
    for (int layer = 1; layer <= 2; ++layer) {
        for (int i = 0; i < 10; ++i) {
            for (int j = 0; j < 5; ++j) {
                // Layer 1 in the west of the field, layer 2 in the east, 18 m and 38 m apart.
                const float x = layer == 1 ? -190.0f + 18.0f * static_cast<float>(i) : 28.0f + 18.0f * static_cast<float>(i);
                // Layer 1 covers x from -190 to -28 and layer 2 from 28 to 190. No two players of
                // different layers share a spot, so a dot on the wrong map can't be mistaken for a
                // right one.
                const float z = -190.0f + 38.0f * static_cast<float>(j) + (layer == 1 ? 0.0f : 19.0f);
                // Races alternate like a chessboard, so neighbouring dots differ in colour and a
                // shifted map would show the wrong race.
                const int race = (i + j) % 2;
                h.server->admit_for_test(next++, {"Bot" + std::to_string(next), race, 0, 0, Vec3f{x, 0.0f, z}, 0.0, layer});
                placed.push_back({layer, race, x, z});
            }
        }
    }
    ASSERT_EQ(h.server->players().size(), 100u);
    ASSERT_EQ(h.server->layer_counts().size(), 2u);
    for (int i = 0; i < 30; ++i) h.advance(0.05);  // ticks and publications: a plot to draw

    AdminServer::Options o;
    o.log = LogSink{};
    AdminServer admin(h.server->figures_board(), o);
    // start returns something that tests false on success.
    ASSERT_FALSE(admin.start());

    test::TempDir dir("live-view");
    const auto png = dir.path() / "live_view.png";
    const std::string profile = "--user-data-dir=" + (dir.path() / "profile").string();
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-quic",
                                     "--disable-gpu",
                                     "--hide-scrollbars",
                                     "--force-device-scale-factor=1",
                                     profile,
                                     "--window-size=1280,1000",
                                     "--virtual-time-budget=4000",
                                     "--screenshot=" + png.string()};
    // Both additions to args must come before argv is built, because growing the vector may move
    // the strings argv points into.
    if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium will not start as root otherwise
    args.push_back("http://127.0.0.1:" + std::to_string(admin.port()) + "/");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The argument list has to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // What the browser writes to stderr is kept in a file, so that a missing screenshot can be
    // explained in the failure message.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir.path() / "chromium.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, with 0 for success, and takes the path as given
    // without searching PATH.
    ASSERT_EQ(posix_spawn(&pid, chromium, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The game thread goes on meanwhile, so the page sees a live server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int status = 0;
    pid_t reaped = 0;
    // With WNOHANG, waitpid gives 0 while the browser runs and its pid once it has ended. Each
    // round advances the server by 10 ms and sleeps as long, so game time roughly follows real
    // time.
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        h.advance(0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reaped != pid) {
        kill(pid, SIGKILL);
        // After the kill a blocking wait collects the process, so that no zombie is left behind.
        waitpid(pid, &status, 0);
        FAIL() << "chromium did not finish in 90 s";
    }
    ASSERT_TRUE(std::filesystem::exists(png)) << "no screenshot; chromium said: "
                                              << std::ifstream(dir.path() / "chromium.log").rdbuf();
    // The picture is copied to the build folder before it is examined, so it can be looked at when
    // a check below fails.
    std::filesystem::copy_file(png, std::filesystem::path(TALVOR_TEST_BINARY_DIR) / "live_view.png",
                               std::filesystem::copy_options::overwrite_existing);

    const std::optional<Image> img = read_png(png);
    ASSERT_TRUE(img);
    // The background is matched exactly, unlike the dots, so this colour has to stay equal to the
    // one the page draws.
    const std::vector<Rect> maps = find_maps(*img, {0x17, 0x30, 0x1f});
    ASSERT_EQ(maps.size(), 2u) << "expected the maps of layers 1 and 2 side by side";
    const std::array<std::array<int, 3>, 2> race_colour = {colour_of(GameData::RACES[0].color),
                                                           colour_of(GameData::RACES[1].color)};
    int found = 0;
    for (const Placed& p : placed) {
        const Rect& own = maps[static_cast<size_t>(p.layer - 1)];
        // 2 - layer picks the opposite map: index 1 for layer 1 and index 0 for layer 2.
        const Rect& other = maps[static_cast<size_t>(2 - p.layer)];
        // Pixels per metre come from the map's measured width, and the same scale serves both
        // axes, so the map has to be square. World coordinates have their origin in the middle: x
        // = 0 falls half a map width from the left edge.
        const double scale = static_cast<double>(own.right - own.left + 1) / LIVE_VIEW_WORLD_SIZE;
        const int px = static_cast<int>((p.x + LIVE_VIEW_WORLD_SIZE / 2) * scale);
        const int pz = static_cast<int>((p.z + LIVE_VIEW_WORLD_SIZE / 2) * scale);
        // A missing dot is recorded without stopping the loop, so one run reports all the players
        // that don't show.
        if (near(img->at(own.left + px, own.top + pz), race_colour[static_cast<size_t>(p.race)])) ++found;
        else ADD_FAILURE() << "no dot for layer " << p.layer << " at " << p.x << ", " << p.z;
        // The other layer's map is empty there.
        const auto there = img->at(other.left + px, other.top + pz);
        EXPECT_FALSE(near(there, race_colour[0]) || near(there, race_colour[1]))
            << "layer " << p.layer << "'s player shows in the other layer's map";
    }
    EXPECT_EQ(found, 100);
}

}  // namespace
}  // namespace talvor
