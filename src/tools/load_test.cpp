#include "tools/load_test.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "build_info.h"
#include "engine/io/environment.h"
#include "engine/loop/frame_loop.h"
#include "shared/game_data.h"

namespace talvor {

std::string LoadTest::bot_password(const Config::EnvLookup& getenv) {
    return io::env_or(getenv, PASSWORD_ENV, build::BOT_PASSWORD);
}

std::string LoadTest::bot_password_from_environment() { return bot_password(io::process_env); }

LoadTest::LoadTest(FrameLoop& loop, const Config& config, Options options)
    : _loop(loop), _config(config), _options(std::move(options)) {
    _to_spawn = _config.loadtest_count;
    // "--address=host:port" names the port too, as it does for the player's client.
    const Config::HostPort target_server = Config::split_address(_config.address, _config.port);
    _address = target_server.host;
    _port = target_server.port;
    if (_config.should_use_directory())
        _log(fmt::format("[Yük] --address verilmedi; yerel sunucu kullanılıyor ({}:{})", _address, _port));
    const std::string target = Config::is_websocket_url(_address) ? _address : fmt::format("{}:{}", _address, _port);
    _log(fmt::format("[Yük] {} bot bağlanacak -> {} (alan yarıçapı {:.0f} m)", _to_spawn, target,
                     _config.loadtest_radius));
    _on_frame = _loop.on_frame([this](double delta) { _frame(delta); });
}

LoadTest::~LoadTest() = default;

void LoadTest::_frame(double delta) {
    if (_to_spawn > 0) {
        _spawn_accum += delta * CONNECTS_PER_SECOND;
        while (_spawn_accum >= 1.0 && _to_spawn > 0) {
            _spawn_accum -= 1.0;
            --_to_spawn;
            _spawn_bot();
        }
    }
    for (auto& bot : _bots) bot->process(delta);
    _report_accum += delta;
    if (_report_accum >= REPORT_INTERVAL) {
        _report(_report_accum);
        _report_accum = 0.0;
    }
}

void LoadTest::_spawn_bot() {
    const int i = static_cast<int>(_bots.size());
    const int s = _config.loadtest_party;
    LoadBot::Params params;
    params.bot_name = fmt::format("Yuk{:03d}", i + 1);
    params.object_name = fmt::format("Bot_{}", i + 1);
    params.radius = _config.loadtest_radius;
    params.race = (i / std::max(s, 1)) % GameData::race_count();
    params.cls = i % GameData::class_count();
    if (s >= 2 && i % s == 0) {
        for (int k = 1; k < s; ++k) {
            if (i + k < _config.loadtest_count) params.invite_names.push_back(fmt::format("Yuk{:03d}", i + k + 1));
        }
    }
    params.password = _options.password;
    params.make_transport = _options.make_transport;
    auto bot = std::make_unique<LoadBot>(_loop, std::move(params));
    LoadBot& started = *bot;
    _bots.push_back(std::move(bot));
    started.start(_address, _port);
}

void LoadTest::_report(double seconds) {
    int online = 0;
    int64_t visible = 0;
    int in_party = 0;
    int64_t bytes = 0;
    int64_t packets = 0;
    int64_t corrections = 0;
    std::map<int64_t, int> layers;
    // Reasons in the order first met, with their counts.
    std::vector<std::pair<std::string, int>> failures;
    for (auto& bot : _bots) {
        if (bot->online) {
            ++online;
            visible += bot->visible_count;
            ++layers[bot->layer];
            if (bot->party_size > 0) ++in_party;
        } else if (!bot->failed.empty()) {
            auto it = std::find_if(failures.begin(), failures.end(),
                                   [&](const auto& entry) { return entry.first == bot->failed; });
            if (it == failures.end())
                failures.emplace_back(bot->failed, 1);
            else
                ++it->second;
        }
        bytes += bot->snapshot_bytes;
        packets += bot->snapshot_packets;
        corrections += bot->corrections;
        bot->snapshot_bytes = 0;
        bot->snapshot_packets = 0;
        bot->corrections = 0;
    }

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
    _log(fmt::format(
        "[Yük] çevrimiçi {}/{} | ort. görünen {:.1f} | bot başı snapshot {:.2f} KB/s ({:.1f} paket/s) | düzeltme {} | "
        "FPS {}{}",
        online, _bots.size(), static_cast<double>(visible) * per_bot,
        static_cast<double>(bytes) / 1024.0 * per_second * per_bot,
        static_cast<double>(packets) * per_second * per_bot, corrections, static_cast<int>(_loop.fps()),
        failure_text));

    std::string layer_text;
    for (const auto& [number, count] : layers) {
        if (!layer_text.empty()) layer_text += ' ';
        layer_text += fmt::format("K{}:{}", number, count);
    }
    _log(fmt::format("[Yük]   partide {} | katmanlar {}", in_party, layer_text));
}

void LoadTest::_log(const std::string& line) {
    if (_options.log) _options.log(line);
}

}  // namespace talvor
