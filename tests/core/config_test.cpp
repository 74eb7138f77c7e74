/*
 * Checks how Config turns an argument list, a platform description and environment variables into
 * settings. Most tests go through parse(), which wraps an Env map as a lookup function, so the
 * variables come from the test and not from the machine. Tables hold the rules where one input
 * gives one expected field, and the remaining tests cover how arguments, variables and built-in
 * values override one another. The static helpers for versions and URLs are called directly,
 * without building a Config.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <map>

namespace talvor {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda takes ownership of the map, so the lookup stays usable after the caller's temporary
// is gone. An absent name gives nullopt and a name set to "" gives an empty string, which lets a
// test tell unset from empty.
Config::EnvLookup lookup(Env env) {
    return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// Relies on Platform's default member values describing a run that becomes a client. The two
// helpers below each change one field from that starting point.
Config::Platform desktop() { return {}; }
Config::Platform headless() {
    Config::Platform p;
    p.has_display = false;
    return p;
}
Config::Platform dedicated() {
    Config::Platform p;
    p.dedicated_build = true;
    return p;
}

// args holds options only, with no program name in front. With both defaults, parse({}) means a
// desktop run with no variables set.
Config parse(std::vector<std::string> args, Config::Platform platform = desktop(), Env env = {}) {
    return Config(args, platform, lookup(std::move(env)));
}

TEST(Config, RoleFollowsFlagsBuildAndDisplay) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Config::Platform platform;
        bool is_server;
    };
    // With no role flag, a missing display or a dedicated build is each enough to make a server. A
    // flag overrides that, and of two flags the later one decides. Only the exact text counts:
    // "--client=1" and "--clientx" leave a headless run a server.
    const std::vector<Case> cases = {
        {"desktop default", {}, desktop(), false},
        {"no display", {}, headless(), true},
        {"dedicated build", {}, dedicated(), true},
        {"client without display", {"--client"}, headless(), false},
        {"client on dedicated build", {"--client"}, dedicated(), false},
        {"server then client", {"--server", "--client"}, desktop(), false},
        {"client then server", {"--client", "--server"}, headless(), true},
        {"flag must be whole", {"--client=1", "--clientx"}, headless(), true},
        {"server on desktop", {"--server"}, desktop(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.args, c.platform).is_server, c.is_server);
    }
}

TEST(Config, DefaultsOfADesktopAndAHeadlessRun) {
    // The directory URL is given here so that should_use_directory() does not hang on the built-in
    // value.
    const Config client = parse({}, desktop(), {{"TLV_DIRECTORY_URL", "https://127.0.0.1/adres"}});
    EXPECT_FALSE(client.is_server);
    EXPECT_EQ(client.port, Config::DEFAULT_PORT);
    EXPECT_EQ(client.address, "127.0.0.1");
    EXPECT_TRUE(client.should_use_directory());
    EXPECT_FALSE(client.use_websocket);
    EXPECT_EQ(client.loadtest_radius, 30.0);
    // Address and port are joined with a colon; the literal 7777 also pins the value of
    // DEFAULT_PORT.
    EXPECT_EQ(client.default_server_address(), "127.0.0.1:7777");

    const Config server = parse({}, headless());
    EXPECT_TRUE(server.is_server);
    EXPECT_EQ(server.port, 7777);
    EXPECT_FALSE(server.use_websocket);
}

// --ws moves the port to 8080 only if no --port was given, in either order. "--port=7777 --ws"
// stays at 7777, so comparing the port with its default is not enough to detect a given one. Even
// the unreadable "abc" counts as given and yields 0.
TEST(Config, ValueRules) {
    struct Case {
        std::vector<std::string> args;
        // A function and not an expected value, since the rows look at fields of different types.
        std::function<void(const Config&)> check;
    };
    // Numbers are clamped, not refused: a party of -1 becomes 0 and 9 becomes PARTY_MAX_SIZE, an
    // admin port of 70000 becomes 65535, and a radius of 0.2, nan or 1e999 becomes 1.0. Passwords,
    // paths and addresses keep everything after the first "=", so "--password=a=b=c" gives
    // "a=b=c", while "--autologin=ali=veli" stops at "ali". A switch given a value, such as
    // "--loadtest-reconnect=1", stays off.
    const std::vector<Case> cases = {
        {{"--ws"}, [](const Config& c) { EXPECT_EQ(c.port, 8080); }},
        {{"--ws", "--port=9000"}, [](const Config& c) { EXPECT_EQ(c.port, 9000); }},
        {{"--port=9000", "--ws"}, [](const Config& c) { EXPECT_EQ(c.port, 9000); }},
        {{"--port=7777", "--ws"}, [](const Config& c) { EXPECT_EQ(c.port, 7777); }},
        {{"--port=abc", "--ws"}, [](const Config& c) { EXPECT_EQ(c.port, 0); }},
        {{"--port=1", "--port=2"}, [](const Config& c) { EXPECT_EQ(c.port, 2); }},
        {{"--port=80=90"}, [](const Config& c) { EXPECT_EQ(c.port, 80); }},
        {{"--port=99999999999"}, [](const Config& c) { EXPECT_EQ(c.port, 2147483647); }},
        {{"--loadtest=-5"}, [](const Config& c) { EXPECT_EQ(c.loadtest_count, 0); }},
        {{"--loadtest=12"}, [](const Config& c) { EXPECT_EQ(c.loadtest_count, 12); }},
        {{"--loadtest=x"}, [](const Config& c) { EXPECT_EQ(c.loadtest_count, 0); }},
        {{"--loadtest-party=9"}, [](const Config& c) { EXPECT_EQ(c.loadtest_party, Config::PARTY_MAX_SIZE); }},
        {{"--loadtest-party=-1"}, [](const Config& c) { EXPECT_EQ(c.loadtest_party, 0); }},
        {{"--loadtest-party=3"}, [](const Config& c) { EXPECT_EQ(c.loadtest_party, 3); }},
        {{"--loadtest=3"}, [](const Config& c) { EXPECT_FALSE(c.loadtest_reconnect); }},
        {{"--loadtest-reconnect"}, [](const Config& c) { EXPECT_TRUE(c.loadtest_reconnect); }},
        {{"--loadtest-reconnect=1"}, [](const Config& c) { EXPECT_FALSE(c.loadtest_reconnect); }},
        {{"--loadtest-directory=http://127.0.0.1:8090/adres?a=b"},
         [](const Config& c) { EXPECT_EQ(c.loadtest_directory, "http://127.0.0.1:8090/adres?a=b"); }},
        {{}, [](const Config& c) { EXPECT_EQ(c.loadtest_directory, ""); }},
        {{"--loadtest-radius=0.2"}, [](const Config& c) { EXPECT_EQ(c.loadtest_radius, 1.0); }},
        {{"--loadtest-radius=12.5"}, [](const Config& c) { EXPECT_EQ(c.loadtest_radius, 12.5); }},
        {{"--loadtest-radius=nan"}, [](const Config& c) { EXPECT_EQ(c.loadtest_radius, 1.0); }},
        {{"--loadtest-radius=1e999"}, [](const Config& c) { EXPECT_EQ(c.loadtest_radius, 1.0); }},
        {{"--password=a=b=c"}, [](const Config& c) { EXPECT_EQ(c.autologin_password, "a=b=c"); }},
        {{"--password="}, [](const Config& c) { EXPECT_EQ(c.autologin_password, ""); }},
        {{"--autologin=ali=veli"}, [](const Config& c) { EXPECT_EQ(c.autologin_name, "ali"); }},
        {{"--tls-key=/k/a=b.pem"}, [](const Config& c) { EXPECT_EQ(c.tls_key_path, "/k/a=b.pem"); }},
        {{"--address=wss://h/?a=b"}, [](const Config& c) { EXPECT_EQ(c.address, "wss://h/?a=b"); }},
        {{}, [](const Config& c) {
             // Without admin arguments the port is 0 and the address is loopback.
             EXPECT_EQ(c.admin_port, 0);
             EXPECT_EQ(c.admin_address, "127.0.0.1");
             EXPECT_FALSE(c.refuse_plain_logins);
         }},
        {{"--admin-port=9477=1"}, [](const Config& c) { EXPECT_EQ(c.admin_port, 9477); }},
        {{"--admin-port=70000"}, [](const Config& c) { EXPECT_EQ(c.admin_port, 65535); }},
        {{"--admin-port=-3"}, [](const Config& c) { EXPECT_EQ(c.admin_port, 0); }},
        {{"--admin-address=::"}, [](const Config& c) { EXPECT_EQ(c.admin_address, "::"); }},
        {{"--refuse-plain-logins"}, [](const Config& c) { EXPECT_TRUE(c.refuse_plain_logins); }},
        {{"--bot", "--touch", "--unknown", "stray"},
         [](const Config& c) {
             // The unknown option and the bare word are passed over without disturbing the flags
             // beside them.
             EXPECT_TRUE(c.bot_mode);
             EXPECT_TRUE(c.force_touch);
             EXPECT_TRUE(c.use_touch_controls());
         }},
        {{"--help", "--version"},
         [](const Config& c) {
             // Both requests are recorded, so --help does not end the parsing before --version is
             // seen.
             EXPECT_TRUE(c.help_requested);
             EXPECT_TRUE(c.version_requested);
         }},
    };
    for (const Case& c : cases) {
        // front() on an empty vector is undefined, hence the separate label for rows without
        // arguments.
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
        c.check(parse(c.args));
    }
}

TEST(Config, ServerAddressAndDirectory) {
    const Env with_directory = {{"TLV_DIRECTORY_URL", "https://127.0.0.1/adres"}};
    // A full URL is returned as it stands, so its own port 9000 holds and --port=1 is not
    // appended. Giving an address also turns the directory off, although the environment names
    // one.
    const Config wss = parse({"--address=wss://10.0.0.1:9000/oyun", "--port=1"}, desktop(), with_directory);
    EXPECT_EQ(wss.default_server_address(), "wss://10.0.0.1:9000/oyun");
    EXPECT_FALSE(wss.should_use_directory());

    const Config host = parse({"--address=192.168.1.5", "--port=4000"}, desktop(), with_directory);
    EXPECT_EQ(host.default_server_address(), "192.168.1.5:4000");
    EXPECT_FALSE(host.should_use_directory());

    // The cloud URL stands in for the server address only while --address is absent; with one
    // given, the result is that host plus the default port.
    const Env with_cloud = {{"TLV_CLOUD_URL", "wss://127.0.0.1:8443"}};
    EXPECT_EQ(parse({}, desktop(), with_cloud).default_server_address(), "wss://127.0.0.1:8443");
    EXPECT_EQ(parse({"--address=127.0.0.2"}, desktop(), with_cloud).default_server_address(), "127.0.0.2:7777");

    // An empty override switches the directory off.
    EXPECT_FALSE(parse({}, desktop(), {{"TLV_DIRECTORY_URL", ""}}).should_use_directory());
}

TEST(Config, BuildSettingsAndTheirOverrides) {
    const Config built_in = parse({});
    EXPECT_EQ(built_in.FALLBACK_SERVER_URL, "wss://127.0.0.1:8080");
    EXPECT_TRUE(Config::uses_pinned_cert(built_in.FALLBACK_SERVER_URL));
    EXPECT_FALSE(built_in.autologin_password.empty());

    const Config over = parse({}, desktop(),
                              {{"TLV_FALLBACK_SERVER_URL", "wss://127.0.0.9:1"},
                               {"TLV_DOWNLOAD_URL", "https://127.0.0.1/indir"},
                               {"TLV_AUTOLOGIN_PASSWORD", "yerel-sifre-001"}});
    EXPECT_EQ(over.FALLBACK_SERVER_URL, "wss://127.0.0.9:1");
    EXPECT_EQ(over.DOWNLOAD_URL, "https://127.0.0.1/indir");
    EXPECT_EQ(over.autologin_password, "yerel-sifre-001");
    // The command line wins over the environment.
    EXPECT_EQ(parse({"--password=x"}, desktop(), {{"TLV_AUTOLOGIN_PASSWORD", "y"}}).autologin_password, "x");
}

TEST(Config, PlatformDetection) {
    // Either display variable is enough, but one that is set to an empty string counts as no
    // display.
    EXPECT_FALSE(Config::Platform::detect(lookup({})).has_display);
    EXPECT_FALSE(Config::Platform::detect(lookup({{"DISPLAY", ""}})).has_display);
    EXPECT_TRUE(Config::Platform::detect(lookup({{"DISPLAY", ":0"}})).has_display);
    EXPECT_TRUE(Config::Platform::detect(lookup({{"WAYLAND_DISPLAY", "wayland-0"}})).has_display);

    // A touch screen and a mobile platform each switch the touch controls on without --touch.
    Config::Platform touch = desktop();
    touch.touch_screen = true;
    EXPECT_TRUE(parse({}, touch).use_touch_controls());
    Config::Platform mobile = desktop();
    mobile.mobile = true;
    EXPECT_TRUE(parse({}, mobile).use_touch_controls());
    EXPECT_FALSE(parse({}).use_touch_controls());
}

TEST(Config, InputActionsExistOnlyOnTheClient) {
    const Config client = parse({});
    const auto bindings = client.input_bindings();
    ASSERT_EQ(bindings.size(), 11u);
    // The order of the list is part of the check, as front() has to be the forward key.
    EXPECT_EQ(bindings.front().action, "move_forward");
    EXPECT_EQ(bindings.front().scancode, 26);  // W
    EXPECT_FALSE(client.mouse_as_touch());
    EXPECT_TRUE(parse({"--touch"}).mouse_as_touch());

    // The server role outweighs --touch: no bindings, and no mouse acting as touch.
    const Config server = parse({"--touch"}, headless());
    EXPECT_TRUE(server.input_bindings().empty());
    EXPECT_FALSE(server.mouse_as_touch());
}

TEST(Config, CompareVersions) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as 0. A part is
    // worth its leading digits: "2rc" is 2, while "x" and an empty part are 0.
    for (const Case& c : {Case{"1.10", "1.9", 1}, Case{"1.2", "1.2.0", 0}, Case{"0.9.9", "1.0", -1},
                          Case{"1.x", "1.0", 0}, Case{"1..2", "1.0.2", 0}, Case{"", "0", 0}, Case{"2", "10", -1},
                          Case{"1.0.1", "1", 1}, Case{"1.2rc", "1.2", 0}, Case{"abc", "", 0}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Config::compare_versions(c.a, c.b), c.expected);
        // Swapping the arguments has to flip the sign, which covers the opposite order without
        // extra rows.
        EXPECT_EQ(Config::compare_versions(c.b, c.a), -c.expected);
    }
    EXPECT_EQ(Config::compare_versions(Config::game_version(), "0.0.0"), 1);
}

TEST(Config, UrlKinds) {
    struct Case {
        const char* url;
        bool websocket;
        bool pinned;
    };
    for (const Case& c : {Case{"wss://203.0.113.7:8080/oyun", true, true}, Case{"wss://127.0.0.1", true, true},
                          Case{"wss://talvor.example:8080", true, false}, Case{"ws://127.0.0.1:8080", true, false},
                          Case{"wss://[::1]:8080", true, false}, Case{"wss://::1", true, false},
                          Case{"wss://256.0.0.1", true, false}, Case{"wss://1.2.3", true, false},
                          Case{"wss://1.2.3.4.5", true, false}, Case{"wss://1.2..4", true, false},
                          Case{"wss://0001.2.3.4", true, false}, Case{"wss://", true, false},
                          Case{"WSS://1.2.3.4", false, false}, Case{"127.0.0.1:7777", false, false},
                          Case{"https://1.2.3.4", false, false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Config::is_websocket_url(c.url), c.websocket);
        EXPECT_EQ(Config::uses_pinned_cert(c.url), c.pinned);
    }
}

}  // namespace
}  // namespace talvor
