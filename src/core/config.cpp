/*
 * Settles the settings in layers: built-in values first, environment variables over them, then the
 * command line, which is read last and so wins. The number readers report no errors; text without
 * a usable number becomes 0, and the option that asked for it applies its own limits. The parser
 * also records whether an address was given, and the queries for the default server and the
 * directory depend on that flag as well as on the address text. The version, address and URL
 * helpers are static and work only on their arguments and on constants.
 */
#include "core/config.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "build_info.h"

namespace talvor {
namespace {

// The text between the first and the second "=", or to the end when there is no second one.
std::string_view between_equals(std::string_view arg) {
    // "--port=80=x" gives "80", and "--port=" gives an empty view. The npos test matters because
    // npos + 1 wraps to 0, which would return the whole argument as its own value.
    const size_t first = arg.find('=');
    if (first == std::string_view::npos) return {};
    std::string_view rest = arg.substr(first + 1);
    return rest.substr(0, rest.find('='));
}

// Keeps every later "=", so passwords, paths and URLs that contain one arrive whole:
// "--password=a=b" gives "a=b", where between_equals would give "a".
std::string_view after_equals(std::string_view arg) {
    const size_t first = arg.find('=');
    return first == std::string_view::npos ? std::string_view{} : arg.substr(first + 1);
}

std::string_view skip_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return s.substr(i);
}

// A plain range comparison: it ignores the locale and accepts a negative char, for which
// std::isdigit is undefined.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Config::Platform Config::Platform::detect(const EnvLookup& getenv) {
    Platform p;
    p.dedicated_build = !build::CLIENT;
    // Either variable is enough, X11 or Wayland. With neither set, _parse_args takes the server
    // role as the default.
    p.has_display = io::env_nonempty(getenv, "DISPLAY") || io::env_nonempty(getenv, "WAYLAND_DISPLAY");
#if defined(__ANDROID__)
    p.mobile = true;
#endif
    // Whether a touch screen exists is known only once the window is open; the client sets it then.
    p.touch_screen = false;
    return p;
}

// Platform{} has a display and is not a dedicated build, so with no arguments the role stays
// client.
Config::Config() : Config({}, Platform{}, nullptr) {}

Config::Config(const std::vector<std::string>& args, const Platform& platform_view, const EnvLookup& getenv)
    : platform(platform_view), _env(getenv) {
    auto setting = [&](const char* name, const char* built_in) { return io::env_or(getenv, name, built_in); };
    DIRECTORY_URL = setting("TLV_DIRECTORY_URL", build::DIRECTORY_URL);
    DOWNLOAD_URL = setting("TLV_DOWNLOAD_URL", build::DOWNLOAD_URL);
    FALLBACK_SERVER_URL = setting("TLV_FALLBACK_SERVER_URL", build::FALLBACK_SERVER_URL);
    CLOUD_URL = setting("TLV_CLOUD_URL", build::CLOUD_URL);
    autologin_password = setting("TLV_AUTOLOGIN_PASSWORD", build::AUTOLOGIN_PASSWORD);
    // Must follow the environment settings: --password= writes the same autologin_password field
    // and has to replace what was read above. It also needs `platform`, which the initialiser list
    // has already filled.
    _parse_args(args);
}

Config Config::from_process(int argc, char** argv) {
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program's name, not an option.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return Config(args, Platform::detect(io::process_env), io::process_env);
}

void Config::_parse_args(const std::vector<std::string>& args) {
    const bool has_client_flag = std::find(args.begin(), args.end(), "--client") != args.end();
    // Only the default role. It is set before the loop so that explicit flags override it; of
    // several --server and --client flags the last one decides.
    if ((platform.dedicated_build || !platform.has_display) && !has_client_flag) is_server = true;

    bool port_given = false;
    // Flags must match exactly and valued options need their "=", so "--port 80" sets nothing. An
    // argument that fits no branch is passed over silently. A repeated option keeps its last
    // value.
    for (const std::string& arg_text : args) {
        const std::string_view arg = arg_text;
        if (arg == "--server") {
            is_server = true;
        } else if (arg == "--client") {
            is_server = false;
        } else if (arg == "--bot") {
            bot_mode = true;
        } else if (arg == "--touch") {
            force_touch = true;
        } else if (arg == "--ws") {
            use_websocket = true;
        } else if (arg == "--refuse-plain-logins") {
            refuse_plain_logins = true;
        } else if (arg.starts_with("--admin-port=")) {
            // Text without digits becomes 0, which means no admin endpoint; 70000 is cut to 65535.
            admin_port = std::clamp(parse_int(between_equals(arg)), 0, 65535);
        } else if (arg.starts_with("--admin-address=")) {
            admin_address = std::string(after_equals(arg));
        } else if (arg == "--help" || arg == "-h") {
            help_requested = true;
        } else if (arg == "--version") {
            version_requested = true;
        } else if (arg.starts_with("--loadtest=")) {
            // A negative count becomes 0, the same as not asking for bots.
            loadtest_count = std::max(0, parse_int(between_equals(arg)));
        } else if (arg.starts_with("--loadtest-party=")) {
            loadtest_party = std::clamp(parse_int(between_equals(arg)), 0, PARTY_MAX_SIZE);
        } else if (arg == "--loadtest-reconnect") {
            loadtest_reconnect = true;
        } else if (arg.starts_with("--loadtest-directory=")) {
            loadtest_directory = std::string(after_equals(arg));
        } else if (arg.starts_with("--loadtest-radius=")) {
            // The lower limit also catches unreadable text: "abc" reads as 0.0 and ends up as 1.0.
            loadtest_radius = std::max(1.0, parse_real(between_equals(arg)));
        } else if (arg.starts_with("--autologin=")) {
            autologin_name = std::string(between_equals(arg));
        } else if (arg.starts_with("--password=")) {
            autologin_password = std::string(after_equals(arg));
        } else if (arg.starts_with("--import=")) {
            import_path = std::string(after_equals(arg));
        } else if (arg.starts_with("--export=")) {
            export_path = std::string(after_equals(arg));
        } else if (arg.starts_with("--tls-key=")) {
            tls_key_path = std::string(after_equals(arg));
        } else if (arg.starts_with("--port=")) {
            port = parse_int(between_equals(arg));
            port_given = true;
        } else if (arg.starts_with("--address=")) {
            address = std::string(after_equals(arg));
            // Kept apart from the text itself, so that naming the default address explicitly still
            // counts as a choice and turns off the cloud and directory fallbacks.
            _address_given = true;
        }
    }
    // Waits until all arguments are read, because --ws and --port may come in either order:
    // "--port=9000 --ws" and "--ws --port=9000" both keep 9000.
    if (use_websocket && !port_given) port = DEFAULT_WS_PORT;
}

// Never fails: "12ab" gives 12, "-7" gives -7, and "x" or an empty text gives 0.
int Config::parse_int(std::string_view text) {
    std::string_view s = skip_space(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    long long value = 0;
    for (char c : s) {
        if (!is_digit(c)) break;
        // Stops growing at INT_MAX + 1, so a digit string of any length cannot overflow the long
        // long. The extra 1 is there for the negative side, where -2147483648 is a valid int.
        value = std::min<long long>(value * 10 + (c - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    if (negative) value = -value;
    // Brings a positive 2147483648 back to INT_MAX; its negation passes unchanged as INT_MIN.
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

double Config::parse_real(std::string_view text) {
    std::string_view s = skip_space(text);
    // std::from_chars accepts a leading minus but not a plus, so the plus is removed here.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // Only a plain decimal form: "inf" and "nan" are not numbers a radius can use.
    const size_t digits_at = (!s.empty() && s[0] == '-') ? 1 : 0;
    // The size is tested first, so an empty text or a lone "-" is never indexed past its end.
    if (s.size() <= digits_at || !(is_digit(s[digits_at]) || s[digits_at] == '.')) return 0.0;
    double value = 0.0;
#ifdef __EMSCRIPTEN__
    // Emscripten's C++ library reads no floating point with from_chars; strtod reads the same
    // plain decimal form when it sees only the characters of one (no "0x", no "inf").
    const size_t end = s.find_first_not_of("0123456789.eE+-");
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    const std::string plain(s.substr(0, end));
    char* stop = nullptr;
    value = std::strtod(plain.c_str(), &stop);
    // `stop` still at the start means nothing was read, as with a lone ".".
    if (stop == plain.c_str() || !std::isfinite(value)) return 0.0;
#else
    const auto result = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // Text after the number is ignored, so "30m" gives 30. A value outside the range of double,
    // such as "1e999", sets an error code and gives 0.
    if (result.ec != std::errc() || !std::isfinite(value)) return 0.0;
#endif
    return value;
}

std::string Config::game_version() {
    const std::string_view version = build::VERSION;
    // "0.0.0" ranks below every version that has a component above zero in compare_versions.
    return version.empty() ? std::string("0.0.0") : std::string(version);
}

// Returns 1, -1 or 0 by comparing components as numbers, not as text: "1.10" is newer than "1.9"
// because 10 > 9. Each component is read by parse_int, so a suffix as in "2-beta" counts as 2.
int Config::compare_versions(std::string_view a, std::string_view b) {
    auto components = [](std::string_view v) {
        std::vector<int> out;
        while (true) {
            const size_t dot = v.find('.');
            out.push_back(parse_int(v.substr(0, dot)));
            if (dot == std::string_view::npos) break;
            v.remove_prefix(dot + 1);
        }
        return out;
    };
    const std::vector<int> ca = components(a);
    const std::vector<int> cb = components(b);
    const size_t n = std::max(ca.size(), cb.size());
    for (size_t i = 0; i < n; ++i) {
        // The shorter version is padded with zeros, which makes "1.2" equal to "1.2.0".
        const int x = i < ca.size() ? ca[i] : 0;
        const int y = i < cb.size() ? cb[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

Config::HostPort Config::split_address(const std::string& address, int port) {
    HostPort out{address, port};
    if (!is_websocket_url(address)) {
        const size_t colon = address.find(':');
        if (colon != std::string::npos) {
            out.host = address.substr(0, colon);
            const std::string rest = address.substr(colon + 1);
            // Stopping at the second ":" matters for what default_server_address builds:
            // "host:7000" with port 9000 becomes "host:7000:9000", and the port written in the
            // address, 7000, wins.
            out.port = parse_int(rest.substr(0, rest.find(':')));
        }
    }
    // Comes after the split so that ":7000" also gets the default host while keeping port 7000.
    if (out.host.empty()) out.host = DEFAULT_ADDRESS;
    return out;
}

bool Config::is_websocket_url(std::string_view s) { return s.starts_with("ws://") || s.starts_with("wss://"); }

bool Config::uses_pinned_cert(std::string_view url) {
    constexpr std::string_view SCHEME = "wss://";
    if (!url.starts_with(SCHEME)) return false;
    std::string_view host = url.substr(SCHEME.size());
    host = host.substr(0, host.find('/'));
    host = host.substr(0, host.find(':'));

    int parts = 0;
    while (true) {
        const size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        // An empty part rejects doubled, leading and trailing dots. The limit of three characters
        // keeps `value` at 999 or less, so the sum below cannot overflow.
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (!is_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool Config::use_touch_controls() const { return force_touch || platform.mobile || platform.touch_screen; }

// Order of choice: a WebSocket address as it stands, then the cloud URL unless --address was
// given, then address and port joined. With a cloud URL in use, --port has no effect on the
// result.
std::string Config::default_server_address() const {
    if (is_websocket_url(address)) return address;
    if (!CLOUD_URL.empty() && !_address_given) return CLOUD_URL;
    return fmt::format("{}:{}", address, port);
}

bool Config::should_use_directory() const { return !DIRECTORY_URL.empty() && !_address_given; }

std::vector<Config::KeyBinding> Config::input_bindings() const {
    if (is_server) return {};
    // The copies hold views of string literals, so they stay valid however long the caller keeps
    // them.
    return {INPUT_BINDINGS.begin(), INPUT_BINDINGS.end()};
}

std::string Config::help_text() {
    // The {} places are filled in order by the arguments at the end, so moving a line that
    // contains one means moving its argument too. A literal brace in the text would have to be
    // doubled.
    return fmt::format(
        "Talvor {}\n"
        "Kullanım: talvor [seçenekler]\n"
        "\n"
        "  --server                 sunucu olarak çalış (ekransız ortamda varsayılan)\n"
        "  --client                 istemci olarak çalış\n"
        "  --ws                     sunucu WebSocket ile dinler (varsayılan port {})\n"
        "  --port=N                 port (varsayılan {})\n"
        "  --address=ADRES          sunucu adresi: host, host:port, ws:// veya wss:// adresi\n"
        "  --tls-key=DOSYA          WebSocket sunucusu için TLS özel anahtarı\n"
        "  --autologin=AD           bu hesap ve karakter adıyla kendiliğinden giriş\n"
        "  --password=ŞİFRE         kendiliğinden girişin şifresi\n"
        "  --loadtest=N             N yük testi botu çalıştır\n"
        "  --loadtest-radius=M      botların dolaştığı alanın yarıçapı (metre, en az 1)\n"
        "  --loadtest-party=N       botların grup büyüklüğü (0-{})\n"
        "  --loadtest-reconnect     bağlantısı kopan bot kısa bir beklemeden sonra yeniden girer\n"
        "  --loadtest-directory=URL botlar her girişten önce sunucunun adresini bu dizine sorar\n"
        "                           (http:// veya https://, /adres yolu dahil)\n"
        "  --admin-port=N           sunucu: yönetim portu (metrics, healthz, readyz, canlı görünüm)\n"
        "  --admin-address=ADRES    sunucu: yönetim portunun adresi (varsayılan 127.0.0.1;\n"
        "                           başka adreste TLV_ADMIN_TOKEN gerekir)\n"
        "  --refuse-plain-logins    sunucu: şifresiz bağlantıdan (ENet, ws://) yerel ağ dışından girişi reddet\n"
        "  --bot                    karakter kendi kendine yürür\n"
        "  --touch                  dokunmatik kontrolleri aç\n"
        "  --import=YOL             TLV_DATABASE_URL veritabanına bir kayıt belgesini ya da klasörü aktar\n"
        "  --export=YOL             TLV_DATABASE_URL veritabanını tek bir kayıt belgesine yaz\n"
        "  --help                   bu yardımı göster\n"
        "  --version                sürümü göster\n",
        game_version(), DEFAULT_WS_PORT, DEFAULT_PORT, PARTY_MAX_SIZE);
}

}  // namespace talvor
