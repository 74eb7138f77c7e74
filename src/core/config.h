// The one settings object: the constants both roles share, the runtime settings read once
// from the command line, the build-time settings (each replaceable by an environment variable)
// and a few small queries that screens and the network object need.
//
// Parsing reads no globals: it takes the argument list, a view of the platform and an
// environment lookup, so every rule can be tested as a table. Config::from_process() is the
// one place that reads the real process.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/environment.h"
#include "shared/game_constants.h"

namespace talvor {

class Config : public GameConstants {
public:
    // Returns the value of an environment variable, or nothing when it is not set.
    using EnvLookup = io::EnvLookup;

    // What the process knows about where it runs.
    struct Platform {
        bool dedicated_build = false;  // built without the client (TALVOR_CLIENT=OFF)
        bool has_display = true;       // DISPLAY or WAYLAND_DISPLAY is set
        bool mobile = false;           // a mobile operating system
        bool touch_screen = false;     // the display reports a touch screen

        static Platform detect(const EnvLookup& getenv);
    };

    // One key of an input action, by physical position. The numbers are USB HID usage ids,
    // which are also SDL's scancode values, so the client's input layer can use them as they are.
    struct KeyBinding {
        std::string_view action;
        int scancode;
        std::string_view key_name;
    };
    static constexpr float INPUT_DEAD_ZONE = 0.2f;
    static constexpr std::array<KeyBinding, 11> INPUT_BINDINGS = {{
        {"move_forward", 26, "W"},
        {"move_forward", 82, "Up"},
        {"move_back", 22, "S"},
        {"move_back", 81, "Down"},
        {"move_left", 4, "A"},
        {"move_left", 80, "Left"},
        {"move_right", 7, "D"},
        {"move_right", 79, "Right"},
        {"jump", 44, "Space"},
        {"chat", 40, "Return"},
        {"chat", 88, "Keypad Enter"},
    }};

    Config();  // defaults only, as if started with no arguments on a desktop with a display
    Config(const std::vector<std::string>& args, const Platform& platform, const EnvLookup& getenv);
    static Config from_process(int argc, char** argv);

    // Build-time settings; TLV_DIRECTORY_URL, TLV_DOWNLOAD_URL, TLV_FALLBACK_SERVER_URL,
    // TLV_CLOUD_URL and TLV_AUTOLOGIN_PASSWORD replace them when set (even to an empty text).
    std::string DIRECTORY_URL;
    std::string DOWNLOAD_URL;
    std::string FALLBACK_SERVER_URL;
    std::string CLOUD_URL;

    // Runtime settings. Only autologin_name changes after start (emptied on a disconnect).
    bool is_server = false;
    int port = DEFAULT_PORT;
    std::string address = DEFAULT_ADDRESS;
    std::string autologin_name;
    std::string autologin_password;
    std::string tls_key_path;
    int loadtest_count = 0;
    double loadtest_radius = 30.0;
    int loadtest_party = 0;
    // Bots whose link was lost log in again (off: a lost link is a final failure).
    bool loadtest_reconnect = false;
    // Load test: the realm's directory (an http:// or https:// URL of its /adres), asked for the
    // server's address before each login; empty: the bots connect to `address`.
    std::string loadtest_directory;
    bool bot_mode = false;
    bool force_touch = false;
    bool use_websocket = false;
    // Server: the operators' endpoint (metrics, health, live view) on this port; 0: none.
    int admin_port = 0;
    std::string admin_address = "127.0.0.1";
    // Server: refuse logins over ENet and ws:// from addresses outside loopback and the
    // private ranges (the password travels in the clear there).
    bool refuse_plain_logins = false;
    // --import=PATH and --export=PATH: move a whole realm into or out of the PostgreSQL store
    // named by TLV_DATABASE_URL, then exit.
    std::string import_path;
    std::string export_path;

    // Command-line courtesies handled by main before anything starts.
    bool help_requested = false;
    bool version_requested = false;

    Platform platform;

    static std::string game_version();
    static int compare_versions(std::string_view a, std::string_view b);
    static bool is_websocket_url(std::string_view s);
    // An address as the login screen reads it: a WebSocket URL whole (port unused); else the
    // host before the first ":" and the port after it, up to a second ":"; an empty host is
    // DEFAULT_ADDRESS and an address without ":" keeps `port`.
    struct HostPort {
        std::string host;
        int port = 0;
    };
    static HostPort split_address(const std::string& address, int port);
    static bool uses_pinned_cert(std::string_view url);
    static std::string help_text();

    bool use_touch_controls() const;
    std::string default_server_address() const;
    bool should_use_directory() const;
    bool address_given() const { return _address_given; }
    // The environment these settings were read from, for the parts that look up a variable of
    // their own later (TALVOR_CERT_PATH); empty for Config(), which sees no environment.
    const EnvLookup& environment() const { return _env; }

    // The client's input actions; the server defines none.
    std::vector<KeyBinding> input_bindings() const;
    // With "--touch" the client delivers mouse presses and drags as touch events.
    bool mouse_as_touch() const { return !is_server && force_touch; }

    // How a decimal value is read: leading white space, an optional sign, then digits up to the
    // first other character. No digit gives 0; values beyond the int range stop at its ends.
    static int parse_int(std::string_view text);
    // Like parse_int for a real with optional fraction and exponent; non-finite values give 0.
    static double parse_real(std::string_view text);

private:
    void _parse_args(const std::vector<std::string>& args);

    bool _address_given = false;
    EnvLookup _env;
};

}  // namespace talvor
