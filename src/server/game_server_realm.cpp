// The realm's other server processes, over the message bus: race chat, joins and leaves, and
// the rosters behind the realm-wide online count and /who. Without a bus URL none of this
// exists and the process is the whole realm.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "engine/text/text.h"
#include "server/game_server.h"
#include "server/realm_bus.h"
#include "server/realm_party.h"
#include "server/realm_roster.h"
#include "shared/game_constants.h"
#include "shared/game_data.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {
// Refused messages are logged as a count, at most once a minute.
constexpr int64_t BUS_REPORT_INTERVAL_MS = 60000;
// The directory drops a process it has not heard from for a few of these.
constexpr int64_t LOAD_INTERVAL_MS = 2000;
}  // namespace

int64_t GameServer::online_count() const {
    return static_cast<int64_t>(_players.size() + (_roster ? _roster->count() : 0));
}

void GameServer::_realm_start() {
    _roster = std::make_unique<RealmRoster>();
    RealmBus::Options o;
    o.url = _options.nats_url;
    o.process_id = RealmBus::make_process_id();
    o.log = _log;
    _bus = std::make_unique<RealmBus>(_loop, std::move(o), [this](realm::Envelope&& e) { _realm_receive(std::move(e)); });
    _next_roster_ms = _now_ms();
    // A member changes process through the shared records: parties cross only with them.
    if (pg) _realm_party = std::make_unique<RealmParty>();
    _next_load_ms = _next_roster_ms;
}

void GameServer::_realm_update() {
    if (!_bus) return;
    const int64_t now = _now_ms();
    if (_roster->expire(now) > 0) _broadcast_online_count();
    // Back on the bus: the others hear this process's roster at once, not at the next turn.
    if (_bus->connected() && !_bus_was_up) _next_roster_ms = _next_load_ms = now;
    _bus_was_up = _bus->connected();
    if (now >= _next_bus_report_ms && _bus->dropped() > _bus_dropped_logged) {
        _log.write_error(fmt::format("[Diyar] {} bozuk ya da yabancı mesaj atıldı", _bus->dropped() - _bus_dropped_logged));
        _bus_dropped_logged = _bus->dropped();
        _next_bus_report_ms = now + BUS_REPORT_INTERVAL_MS;
    }
    if (now >= _next_roster_ms) {
        _next_roster_ms = now + RealmRoster::ROSTER_INTERVAL_MS;
        _realm_publish_roster();
        _realm_party_sweep();
    }
    // A drain takes the process out of the directory's answer at once, not at the next turn.
    const bool open = _db_ready && !_draining;
    if (now >= _next_load_ms || open != _load_said_open) {
        _next_load_ms = now + LOAD_INTERVAL_MS;
        _realm_publish_load(open);
    }
    _lease_renew();
    _lease_check_waits();
}

void GameServer::_realm_publish_load(bool takes_logins) {
    _load_said_open = takes_logins;
    // Without an address there is nothing to hand out.
    if (_options.public_url.empty()) return;
    realm::Load m;
    m.public_url = _options.public_url;
    m.in_world = static_cast<uint32_t>(_players.size());
    m.connected = static_cast<uint32_t>(_pending.size() + _sessions.size());
    m.takes_logins = takes_logins;
    _bus->publish(m);
}

void GameServer::_realm_publish_roster() {
    std::vector<realm::RosterEntry> all;
    all.reserve(_players.size());
    for (const auto& [id, p] : _players) all.push_back({p->name, p->race, p->layer});
    const size_t parts = std::max<size_t>(1, (all.size() + realm::ROSTER_PART_MAX - 1) / realm::ROSTER_PART_MAX);
    ++_roster_generation;
    for (size_t part = 0; part < parts; ++part) {
        realm::Roster m;
        m.generation = _roster_generation;
        m.part = static_cast<uint16_t>(part);
        m.parts = static_cast<uint16_t>(parts);
        const size_t from = part * realm::ROSTER_PART_MAX;
        const size_t to = std::min(all.size(), from + realm::ROSTER_PART_MAX);
        m.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
        _bus->publish(m);
    }
}

void GameServer::_realm_stop() {
    if (!_bus) return;
    _realm_publish_load(false);
    realm::Roster m;
    m.generation = ++_roster_generation;
    _bus->publish(m);
}

void GameServer::_realm_joined(const ServerPlayer& p) {
    if (_bus) _bus->publish(realm::Joined{p.name, p.race, p.layer});
}

void GameServer::_realm_left(const ServerPlayer& p) {
    if (_bus) _bus->publish(realm::Left{p.name, p.race});
}

void GameServer::_realm_chat(const ServerPlayer& p, const std::string& line) {
    if (_bus) _bus->publish(realm::Chat{p.race, p.name, line});
}

void GameServer::_realm_receive(realm::Envelope&& e) {
    if (_realm_party_receive(e)) return;
    const int64_t now = _now_ms();
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, realm::Chat>) {
                // The sender's process cut the line already; a foreign sender gets the same cut.
                const std::string line = text::left(m.text, static_cast<size_t>(GameConstants::CHAT_MAX_LENGTH));
                for (auto& [id, o] : _players)
                    if (o->race == m.race) rpc::send(_layer, id, rpc::ReceiveChat{m.from_name, line});
            } else if constexpr (std::is_same_v<M, realm::Joined>) {
                _roster->joined(e.sender, m, now);
                _broadcast_online_count();
                _broadcast_race_system(m.race, fmt::format("{} oyuna katıldı.", m.name));
            } else if constexpr (std::is_same_v<M, realm::Left>) {
                if (_roster->left(e.sender, m, now)) _broadcast_online_count();
                _broadcast_race_system(m.race, fmt::format("{} oyundan ayrıldı.", m.name));
            } else if constexpr (std::is_same_v<M, realm::Taken>) {
                _lease_taken_elsewhere(m, e.sender);
            } else if constexpr (std::is_same_v<M, realm::Released>) {
                _lease_released(m);
            } else if constexpr (std::is_same_v<M, realm::Load>) {
                // For the realm's directory; the processes choose nothing by load.
            } else if constexpr (std::is_same_v<M, realm::Roster>) {
                const size_t before = _roster->count();
                _roster->roster(e.sender, m, now);
                if (_roster->count() != before) _broadcast_online_count();
            }
        },
        e.message);
}

void GameServer::_realm_who(std::vector<std::string>& entries) const {
    if (!_roster) return;
    for (const RealmRoster::Process& process : _roster->processes())
        for (const realm::RosterEntry& e : process.entries)
            entries.push_back(fmt::format("{} ({}) [K{}]", e.name, GameData::race_name(e.race), e.layer));
}

}  // namespace talvor
