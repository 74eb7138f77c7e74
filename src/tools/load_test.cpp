/*
 * Starts the configured bots at a steady rate and sums up their figures as text lines. The
 * constructor settles where the bots run, on the driver's loop or on workers, works out the
 * address and hooks into the loop's frames. Each frame then spends start credit, runs the inline
 * group and, when the interval is over, reports. A bot's name, race, class and invitations all
 * follow from its number, and the finished parameters go either straight into the inline group or,
 * posted, to a worker. A report merges the tallies of both kinds.
 */
#include "tools/load_test.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "build_info.h"
#include "engine/io/environment.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "shared/game_data.h"

namespace talvor {

std::string LoadTest::bot_password(const Config::EnvLookup& getenv) {
    return io::env_or(getenv, PASSWORD_ENV, build::BOT_PASSWORD);
}

std::string LoadTest::bot_password_from_environment() { return bot_password(io::process_env); }

namespace {
// A whole number from min to max, nothing else: "4", not "4x" or " 4".
std::optional<int> bounded_number(const std::optional<std::string>& text, int min, int max) {
    // At most nine digits keep the value below one billion, so the multiplication in the loop
    // cannot overflow an int.
    if (!text || text->empty() || text->size() > 9) return std::nullopt;
    int value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        // "12" gives 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12.
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}
}  // namespace

int LoadTest::thread_setting(const Config::EnvLookup& getenv) {
    // A number out of range is dropped, not clamped: "65" gives DEFAULT_THREADS, not MAX_THREADS.
    return bounded_number(io::env_nonempty(getenv, THREADS_ENV), 1, MAX_THREADS).value_or(DEFAULT_THREADS);
}

int LoadTest::first_bot_setting(const Config::EnvLookup& getenv) {
    // The upper limit is the largest number of nine digits, the longest text that bounded_number
    // reads.
    return bounded_number(io::env_nonempty(getenv, FIRST_BOT_ENV), 1, 999'999'999).value_or(1);
}

// The configuration is kept by reference and read again at every start and report, so it must
// outlive the driver.
LoadTest::LoadTest(FrameLoop& loop, const Config& config, Options options)
    : _loop(loop), _config(config), _options(std::move(options)), _inline(loop) {
    _to_spawn = _config.loadtest_count;
    // The in-memory network lives on this loop and must stay on it.
    const int threads = _options.make_transport ? 1 : std::clamp(_options.threads, 1, MAX_THREADS);
    if (threads > 1) {
        // No more workers than bots, but at least one: 8 threads with 3 bots make 3 workers, and
        // with no bots a single idle one.
        for (int n = 0; n < std::min(threads, std::max(_to_spawn, 1)); ++n)
            _workers.push_back(std::make_unique<BotWorker>(static_cast<int>(_workers.size())));
    }
    // "--address=host:port" names the port too, as it does for the player's client.
    const Config::HostPort target_server = Config::split_address(_config.address, _config.port);
    _address = target_server.host;
    _port = target_server.port;
    if (_config.should_use_directory() && _config.loadtest_directory.empty())
        _log(fmt::format("[Yük] --address verilmedi; yerel sunucu kullanılıyor ({}:{})", _address, _port));
    // A WebSocket URL is shown as it stands; a plain host gets its port appended.
    std::string target = Config::is_websocket_url(_address) ? _address : fmt::format("{}:{}", _address, _port);
    if (!_config.loadtest_directory.empty()) target = "dizin " + _config.loadtest_directory;
    _log(fmt::format("[Yük] {} bot bağlanacak -> {} (alan yarıçapı {:.0f} m)", _to_spawn, target,
                     _config.loadtest_radius));
    // Hooked up last, once the workers and the address that _frame relies on are in place.
    _on_frame = _loop.on_frame([this](double delta) { _frame(delta); });
}

LoadTest::~LoadTest() = default;

void LoadTest::_frame(double delta) {
    if (_to_spawn > 0) {
        // Credit builds up with time, not frames: at 60 frames a second each adds about 0.17, a
        // start every sixth frame or so, while a frame of 0.35 s adds 3.5, which makes three
        // starts and leaves 0.5 for later.
        _spawn_accum += delta * CONNECTS_PER_SECOND;
        while (_spawn_accum >= 1.0 && _to_spawn > 0) {
            _spawn_accum -= 1.0;
            --_to_spawn;
            _spawn_bot();
        }
    }
    _inline.process(delta);
    _report_accum += delta;
    if (_report_accum >= REPORT_INTERVAL) {
        // The time really passed is handed over, so that a frame ending at 5.2 s divides by 5.2
        // and does not inflate the rates. As the excess is counted here, the next interval starts
        // from zero.
        _report(_report_accum);
        _report_accum = 0.0;
    }
}

void LoadTest::_spawn_bot() {
    const int i = _started++;
    // Grouping, races and classes follow the bot's number across processes, so that K
    // processes with consecutive ranges make the same mix as one; invitations stay inside this
    // process's range.
    const int g = _options.first_bot - 1 + i;
    // One past this process's last g: with first_bot 101 and 50 bots, g runs from 100 to 149 and
    // last is 150.
    const int last = _options.first_bot - 1 + _config.loadtest_count;
    const int s = _config.loadtest_party;
    LoadBot::Params params;
    params.bot_name = fmt::format("Yuk{:03d}", g + 1);
    params.object_name = fmt::format("Bot_{}", g + 1);
    params.radius = _config.loadtest_radius;
    // With parties of 4, g 0 to 3 share race 0 and g 4 to 7 race 1. The max keeps a party size of
    // 0 from dividing by zero.
    params.race = (g / std::max(s, 1)) % GameData::race_count();
    params.cls = g % GameData::class_count();
    if (s >= 2 && g % s == 0) {
        for (int k = 1; k < s; ++k) {
            // With s = 4, g = 4 leads as Yuk005 and invites Yuk006 to Yuk008; were last 7, Yuk008
            // would be left out. A range that begins inside a party has no leader for those first
            // bots.
            if (g + k < last) params.invite_names.push_back(fmt::format("Yuk{:03d}", g + k + 1));
        }
    }
    params.password = _options.password;
    params.make_transport = _options.make_transport;
    params.make_handoff_transport = _options.make_handoff_transport;
    params.reconnect = _config.loadtest_reconnect;
    params.directory_url = _config.loadtest_directory;
    if (_workers.empty()) {
        _inline.add(i, std::move(params), _address, _port);
        return;
    }
    // Dealt by start order: with 3 workers, bots 0, 3 and 6 go to the first. The task owns its
    // parameters and address, so it reads no member of the driver when it runs on the worker's
    // loop; mutable lets it move the parameters on.
    _workers[static_cast<size_t>(i) % _workers.size()]->post(
        [i, params = std::move(params), address = _address, port = _port](BotGroup& group) mutable {
            group.add(i, std::move(params), address, port);
        });
}

void LoadTest::_report(double seconds) {
    BotTally all = _inline.take_tally();
    // Set before the merges, so that the driver's own loop takes part in the comparison for the
    // slowest.
    all.fps = _loop.fps();
    for (auto& worker : _workers) all.merge(worker->take_tally());
    // Bots posted to a worker but not yet made there count as started, as they would on one loop.
    all.started = _started;
    const int online = all.online;
    const std::vector<std::pair<std::string, int>> failures = all.failure_counts();

    // With no bot online the factor is 0, so the averages print as 0 instead of dividing by zero.
    const double per_bot = online > 0 ? 1.0 / online : 0.0;
    const double per_second = seconds > 0.0 ? 1.0 / seconds : 0.0;
    std::string failure_text;
    if (!failures.empty()) {
        failure_text = " | hatalar: {";
        for (size_t n = 0; n < failures.size(); ++n) {
            if (n > 0) failure_text += ", ";
            failure_text += fmt::format("\"{}\": {}", failures[n].first, failures[n].second);
        }
        failure_text += "}";
    }
    // 512000 bytes in 5 s with 10 bots online: 500 KB * 0.2 * 0.1 = 10 KB/s for each bot.
    _log(fmt::format(
        "[Yük] çevrimiçi {}/{} | ort. görünen {:.1f} | bot başı snapshot {:.2f} KB/s ({:.1f} paket/s) | düzeltme {} | "
        "FPS {}{}",
        online, all.started, static_cast<double>(all.visible) * per_bot,
        static_cast<double>(all.bytes) / 1024.0 * per_second * per_bot,
        static_cast<double>(all.packets) * per_second * per_bot, all.corrections,
        static_cast<int>(std::max(all.fps, 0.0)), failure_text));

    std::string layer_text;
    for (const auto& [number, count] : all.layers) {
        if (!layer_text.empty()) layer_text += ' ';
        layer_text += fmt::format("K{}:{}", number, count);
    }
    // Handoffs to a leader's process show once there has been one.
    std::string handoff_text;
    if (all.handoffs > 0 || all.handoffs_failed > 0)
        handoff_text = fmt::format(" | parti geçişi {} (başarısız {}, en uzun {:.2f} s)", all.handoffs,
                                   all.handoffs_failed, all.longest_handoff);
    _log(fmt::format("[Yük]   partide {} | katmanlar {}{}", all.in_party, layer_text, handoff_text));

    if (all.logins > 0) {
        _log(fmt::format("[Yük]   giriş {} | ort. {:.2f} s | en uzun {:.2f} s", all.logins,
                         all.login_seconds / static_cast<double>(all.logins), all.longest_login));
    }
    if (_config.loadtest_reconnect) {
        std::string last = "-";
        if (all.last_return_utc_ms > 0) {
            // The milliseconds are split off because the date is formatted from whole seconds:
            // 1500 becomes second 1 and ".500Z".
            const auto ms = all.last_return_utc_ms % 1000;
            last = fmt::format("{}.{:03d}Z", format_utc_datetime(static_cast<std::time_t>(all.last_return_utc_ms / 1000)), ms);
        }
        _log(fmt::format("[Yük]   bağlantısı kopan {} | geri dönen {} | son dönüş {}", all.links_lost, all.returns, last));
    }
    if (!_config.loadtest_directory.empty()) {
        std::string servers;
        for (const auto& [address, count] : all.servers) {
            if (!servers.empty()) servers += ", ";
            servers += fmt::format("{} {}", address, count);
        }
        _log(fmt::format("[Yük]   sunucular {} | dizin hatası {}", servers.empty() ? "-" : servers,
                         all.directory_failures));
    }
    if (all.walk_seconds > 0.0) {
        // A negative lowest rate means there is none to show, hence the dash.
        const std::string lowest =
            all.lowest_walk_rate >= 0.0 ? fmt::format("{:.1f}/s", all.lowest_walk_rate) : std::string("-");
        // The rate divides by the seconds the watched walks span, not by the report's length: 100
        // entries over 10 s of walking give 10/s.
        _log(fmt::format(
            "[Yük]   yürüyen oyuncudan snapshot {:.1f}/s (en düşük bot {}) | en uzun ara {:.0f} ms | {:.0f} ms ve üstü ara {}",
            static_cast<double>(all.walk_entries) / all.walk_seconds, lowest, all.longest_walk_gap * 1000.0,
            LoadBot::LATE_WALK_GAP * 1000.0, all.late_walk_gaps));
    }
}

void LoadTest::_log(const std::string& line) {
    if (_options.log) _options.log(line);
}

}  // namespace talvor
