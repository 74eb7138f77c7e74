#include "tools/load_bot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/client_session.h"
#include "core/config.h"
#include "engine/http/http_requester.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/text/string_hash.h"
#include "shared/game_constants.h"
#include "shared/snapshot_codec.h"

namespace talvor {

namespace {
// The server's refusal of a taken user name contains this word. Keying on a displayed text is
// deliberate here: the game's design makes this wording binding because clients test for it.
// The bot then logs in instead.
constexpr const char* NAME_TAKEN_MARK = "alınmış";
}  // namespace

LoadBot::LoadBot(FrameLoop& loop, Params params)
    : bot_name(std::move(params.bot_name)),
      race(params.race),
      cls(params.cls),
      radius(params.radius),
      invite_names(std::move(params.invite_names)),
      _loop(loop),
      _object_name(std::move(params.object_name)),
      _password(std::move(params.password)),
      _make_transport(std::move(params.make_transport)),
      _directory_url(std::move(params.directory_url)),
      _reconnect(params.reconnect),
      _make_handoff_transport(std::move(params.make_handoff_transport)) {}

LoadBot::~LoadBot() {
    *_alive = false;
    _http_done.disconnect();
    _http.reset();
    _events.clear();
    _session.reset();
    _layer.reset();
}

void LoadBot::start(const std::string& address, int port) {
    if (_session) return;
    _layer = std::make_unique<MultiplayerLayer>(_loop);
    ClientSession::Settings settings;
    settings.make_transport = _make_handoff_transport;
    _session = std::make_unique<ClientSession>(_loop, *_layer, std::move(settings));
    _connect_events();
    _rng.reseed(text::string_hash(bot_name));
    _address = address;
    _port = port;
    _connect();
}

void LoadBot::_connect_events() {
    ClientSession& n = *_session;
    _events += n.login_failed.connect([this](const std::string& reason) { _on_login_failed(reason); });
    _events += n.auth_succeeded.connect(
        [this](const std::string&, const std::vector<CharacterSummary>& characters) { _enter_or_create(characters); });
    _events += n.characters_changed.connect(
        [this](const std::vector<CharacterSummary>& characters, const std::string&) { _enter_or_create(characters); });
    _events += n.login_succeeded.connect([this] {
        online = true;
        if (std::exchange(_handing_off, false) && _accepted_us >= 0)
            longest_handoff = std::max(longest_handoff, static_cast<double>(_loop.clock().now_us() - _accepted_us) / 1e6);
        _accepted_us = -1;
        if (_login_started_us >= 0) {
            const double took = static_cast<double>(_loop.clock().now_us() - _login_started_us) / 1e6;
            _login_started_us = -1;
            ++logins;
            login_seconds += took;
            longest_login = std::max(longest_login, took);
        }
        if (_returning) {
            _returning = false;
            ++returns;
            last_return_utc_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        }
        if (_session->login_data) pos = _session->login_data->pos;
        _pick_target();
    });
    _events += n.disconnected.connect([this](const std::string& reason) { _on_disconnected(reason); });
    _events += n.player_spawned.connect([this](int64_t, const std::string&, Vec3f, double, int64_t) { ++visible_count; });
    _events += n.player_despawned.connect([this](int64_t id) {
        --visible_count;
        for (Watched& w : _watched)
            if (w.id == id) w = Watched{};
    });
    _events += n.snapshot_received.connect(
        [this](const std::vector<int32_t>& ids, const std::vector<Vec3f>& positions, const std::vector<float>&) {
            snapshot_bytes += static_cast<int64_t>(ids.size() * SnapshotCodec::ENTRY_SIZE);
            ++snapshot_packets;
            _watch(ids, positions);
        });
    _events += n.position_corrected.connect([this](Vec3f p) {
        pos = p;
        ++corrections;
    });
    _events += n.layer_changed.connect([this](int64_t l, int64_t) { layer = l; });
    _events += n.party_changed.connect([this](const std::string&, const std::vector<std::string>& members) {
        party_size = static_cast<int64_t>(members.size());
        _party_names = members;
    });
    _events += n.party_invited.connect([this](const std::string&) {
        _accepted_us = _loop.clock().now_us();
        _session->send_party("accept");
    });
    _events += n.handoff_started.connect([this] { _on_handoff_started(); });
}

void LoadBot::_on_handoff_started() {
    online = false;
    _handing_off = true;
    _forget_world();
}

// The next server sends the view and the party afresh after the entry.
void LoadBot::_forget_world() {
    visible_count = 0;
    party_size = 0;
    _party_names.clear();
    for (Watched& w : _watched) w = Watched{};
}

void LoadBot::_connect() {
    if (_login_started_us < 0) _login_started_us = _loop.clock().now_us();
    if (!_directory_url.empty()) return _look_up();
    _open();
}

void LoadBot::_look_up() {
    if (!_http) {
        _http = std::make_unique<HttpRequester>(_loop);
        _http->set_timeout(DIRECTORY_TIMEOUT);
        _http_done = _http->on_completed([this](const HttpResponse& r) {
            if (r.result == HttpResult::OK) _directory_answered(r.status, r.body);
            else _directory_failed();
        });
    }
    if (_http->busy()) return;
    if (_http->request(_directory_url, HttpMethod::GET, {"Cache-Control: no-cache"}) != HttpStart::OK) {
        // Handled after this call returns, as a completion would be.
        _loop.defer([this, alive = _alive] {
            if (*alive) _directory_failed();
        });
    }
}

void LoadBot::_directory_answered(int status, const std::string& body) {
    // The answer the login screen reads: an object whose "url" names the server. A bot takes
    // an ENet "host:port" too, which a realm on ENet hands out.
    std::string url;
    if (status == 200) {
        const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
        if (doc.is_object() && doc.contains("url") && doc["url"].is_string()) url = doc["url"].get<std::string>();
    }
    if (url.empty()) return _directory_failed();
    const Config::HostPort target = Config::split_address(url, _port);
    _address = target.host;
    _port = target.port;
    server_address = url;
    _open();
}

void LoadBot::_directory_failed() {
    ++directory_failures;
    const double delay = _rng.uniform(RECONNECT_DELAY_MIN, RECONNECT_DELAY_MAX);
    _loop.after(delay, [this, alive = _alive] {
        if (*alive) _look_up();
    });
}

void LoadBot::_open() {
    std::error_code error =
        _make_transport ? _session->connect_and_auth_with(_make_transport(), bot_name, _password, _registering)
                        : _session->connect_and_auth(_address, _port, bot_name, _password, _registering);
    if (error) _fail(error.message());
}

void LoadBot::_fail(const std::string& reason) {
    online = false;
    failed = reason;
}

void LoadBot::_on_disconnected(const std::string& reason) {
    // A kick is the server's decision and stays final; only a lost link is returned from, and
    // a leader's process that could not be reached (a refused ticket is the server's decision).
    const bool handoff = std::exchange(_handing_off, false);
    const bool lost = reason == ClientSession::CONNECTION_LOST || (handoff && reason == ClientSession::CONNECT_FAILED);
    if (!_reconnect || !lost) {
        _fail(reason);
        return;
    }
    online = false;
    ++links_lost;
    _returning = true;
    _forget_world();
    _schedule_return();
}

void LoadBot::_schedule_return() {
    // The account exists by now, whatever the first attempt was.
    _registering = false;
    const double delay = _rng.uniform(RECONNECT_DELAY_MIN, RECONNECT_DELAY_MAX);
    _loop.after(delay, [this, alive = _alive] {
        if (*alive) _connect();
    });
}

void LoadBot::_on_login_failed(const std::string& reason) {
    if (_returning) {
        // The server is not reachable yet (or refused for a while): try again later.
        _schedule_return();
        return;
    }
    if (_registering && reason.find(NAME_TAKEN_MARK) != std::string::npos) {
        _registering = false;
        // The server leaves a refused connection open for another request: logging in on it
        // saves connecting afresh.
        if (_session->retry_auth(bot_name, _password, false)) return;
        // The session has already deferred the close of the refused connection; this runs after
        // it, to the same server (the same login).
        _loop.defer([this, alive = _alive] {
            if (*alive) _open();
        });
        return;
    }
    _fail(reason);
}

void LoadBot::_enter_or_create(const std::vector<CharacterSummary>& characters) {
    if (online) return;
    if (characters.empty())
        _session->create_character(bot_name, race, cls, 0);
    else
        _session->enter_world(characters.front().id);
}

void LoadBot::process(double delta) {
    if (!online) return;
    if (!invite_names.empty()) _invite_step(delta);
    _walk(delta);
    _send(delta);
}

void LoadBot::_invite_step(double delta) {
    _invite_accum += delta;
    if (_invite_accum < INVITE_INTERVAL) return;
    _invite_accum = 0.0;
    // The cursor moves before each look, so the leader rotates through the missing members.
    for (size_t tries = 0; tries < invite_names.size(); ++tries) {
        _invite_index = (_invite_index + 1) % invite_names.size();
        const std::string& name = invite_names[_invite_index];
        if (std::find(_party_names.begin(), _party_names.end(), name) == _party_names.end()) {
            _session->send_party("invite", name);
            return;
        }
    }
}

void LoadBot::_walk(double delta) {
    if (_idle_left > 0.0) {
        _idle_left -= delta;
        if (_idle_left <= 0.0) _pick_target();
        return;
    }
    const double dx = static_cast<double>(target.x) - pos.x;
    const double dz = static_cast<double>(target.z) - pos.z;
    const double distance = std::sqrt(dx * dx + dz * dz);
    if (distance < ARRIVE_DISTANCE) {
        if (_rng.next_unit() < IDLE_CHANCE)
            _idle_left = _rng.uniform(IDLE_MIN, IDLE_MAX);
        else
            _pick_target();
        return;
    }
    const double step = std::min(WALK_SPEED_FACTOR * GameConstants::MOVE_SPEED * delta, distance);
    pos.x = static_cast<float>(pos.x + dx / distance * step);
    pos.z = static_cast<float>(pos.z + dz / distance * step);
    rot = std::atan2(-dx, -dz);
    _moved = true;
}

void LoadBot::_send(double delta) {
    _send_accum += delta;
    _since_sent += delta;
    if (_send_accum < SEND_INTERVAL) return;
    // The slot's overshoot carries over: dropping it put sends 3 or 4 frames apart at 60 frames
    // a second, 16.7 a second instead of 20. Capped, so that after a long frame the next send
    // still waits half a slot instead of following at once.
    _send_accum = std::min(_send_accum - SEND_INTERVAL, SEND_CARRY_MAX);
    if (!_moved && _since_sent < KEEPALIVE_INTERVAL) return;
    _moved = false;
    _since_sent = 0.0;
    _session->send_state(pos, rot);
}

// Only a few players are watched, so that the cost stays a small scan per entry.
void LoadBot::_watch(const std::vector<int32_t>& ids, const std::vector<Vec3f>& positions) {
    const int64_t now = _loop.clock().now_us();
    const size_t n = std::min(ids.size(), positions.size());
    for (size_t e = 0; e < n; ++e) {
        const int32_t id = ids[e];
        if (id == 0) continue;
        Watched* slot = nullptr;
        Watched* free_slot = nullptr;
        for (Watched& w : _watched) {
            if (w.id == id) slot = &w;
            // A player that has sent nothing for longer than any pause of a walker has left or stopped.
            const bool stale = w.id != 0 && now - w.at_us > WATCH_STALE_US;
            if ((w.id == 0 || stale) && !free_slot) free_slot = &w;
        }
        const Vec3f p = positions[e];
        if (!slot) {
            if (free_slot) *free_slot = Watched{id, p, now};
            continue;
        }
        const double gap = static_cast<double>(now - slot->at_us) / 1e6;
        const double moved = std::hypot(static_cast<double>(p.x) - slot->pos.x, static_cast<double>(p.z) - slot->pos.z);
        // Entries bunched into one frame count with no time of their own: the gap before them shows the delay.
        if (moved > 0.0 && moved >= WATCH_MIN_SPEED * gap) {
            ++walk_entries;
            walk_seconds += gap;
            longest_walk_gap = std::max(longest_walk_gap, gap);
            if (gap >= LATE_WALK_GAP) ++late_walk_gaps;
        }
        slot->pos = p;
        slot->at_us = now;
    }
}

// Evenly over the disc: the square root keeps the outer rings as dense as the centre.
void LoadBot::_pick_target() {
    const double angle = _rng.next_unit() * 2.0 * std::numbers::pi;
    const double distance = std::sqrt(_rng.next_unit()) * radius;
    target = Vec3f{static_cast<float>(std::cos(angle) * distance), pos.y, static_cast<float>(std::sin(angle) * distance)};
}

}  // namespace talvor
