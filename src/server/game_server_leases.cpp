// One live session per account in the whole realm. Each login takes the account's lease in
// the database, which orders logins that race; when the lease was live on another process,
// that process hears of it over the bus and kicks its older session exactly as a second
// login on one process does. A process renews its leases in one statement every third of the
// lease time; one that dies loses them when they lapse. Without both the bus and the database
// none of this runs and the local kick alone keeps one session per account.
//
// The newer session's process read the account when the login came, before the older
// session's process stored what that session left at its kick. So the older process answers a
// `taken` with `released` once its writes of the account are stored, and the newer one reads
// the account's characters again before it lets any of them into the world (waiting at most
// LEASE_RELEASE_WAIT_MS for a holder that may be dead).
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "server/account_database.h"
#include "server/game_server.h"
#include "server/pg_store.h"
#include "server/realm_bus.h"

namespace talvor {

namespace {
constexpr const char* KICK_TEXT = "Hesabına başka bir cihazdan giriş yapıldı.";
}  // namespace

bool GameServer::_leases_on() const { return _bus && pg; }

void GameServer::_lease_take(PeerId id, const std::string& account) {
    if (!_leases_on()) return;
    _leases[id] = Lease{account};
    pg->take_lease(account, _bus->process_id(), _options.lease_seconds, [this, id, account](PgStore::LeaseTaken t) {
        auto it = _leases.find(id);
        if (it == _leases.end() || it->second.account != account) return;
        if (!t.ok) {
            // The database is away: the local kick alone holds until the next login.
            const int64_t held = it->second.held_entry;
            _leases.erase(it);
            if (held != 0) _enter_chosen(id, held);
            return;
        }
        if (it->second.ended) {
            pg->release_lease(account, _bus->process_id(), t.serial);
            _leases.erase(it);
            return;
        }
        it->second.serial = t.serial;
        if (t.previous != 0 && t.previous != _bus->process_id()) {
            _bus->publish(realm::Taken{t.previous, account, static_cast<uint64_t>(t.serial)});
            it->second.fresh = Lease::Fresh::awaiting_release;
            it->second.release_deadline_ms = _now_ms() + LEASE_RELEASE_WAIT_MS;
            _lease_waits.push_back(id);
        }
        // A newer login elsewhere was heard of while this answer was on its way.
        if (it->second.taken_after > static_cast<uint64_t>(t.serial)) {
            _lease_kick(id);
            return;
        }
        // An entry asked for before the answer came goes on unless the account is to be read again.
        if (it->second.fresh == Lease::Fresh::yes && it->second.held_entry != 0)
            _enter_chosen(id, std::exchange(it->second.held_entry, 0));
    });
}

void GameServer::_lease_end(PeerId id) {
    auto it = _leases.find(id);
    if (it == _leases.end()) return;
    if (it->second.serial == 0) {
        it->second.ended = true;  // released when its answer comes
        return;
    }
    // A no-op in the database when a newer login holds the lease by now.
    pg->release_lease(it->second.account, _bus->process_id(), it->second.serial);
    _leases.erase(it);
}

void GameServer::_lease_renew() {
    if (!_leases_on()) return;
    const int64_t now = _now_ms();
    if (now < _next_lease_renew_ms) return;
    _next_lease_renew_ms = now + static_cast<int64_t>(_options.lease_seconds * 1000.0 / 3.0);
    std::vector<std::string> accounts;
    accounts.reserve(_leases.size());
    for (const auto& [id, lease] : _leases)
        if (lease.serial != 0 && !lease.ended) accounts.push_back(lease.account);
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    pg->renew_leases(_bus->process_id(), std::move(accounts), _options.lease_seconds);
}

void GameServer::_lease_taken_elsewhere(const realm::Taken& m, uint64_t taker) {
    if (!_leases_on() || m.holder != _bus->process_id()) return;
    std::vector<PeerId> older;
    for (auto& [id, lease] : _leases) {
        if (lease.account != m.account || lease.ended) continue;
        if (lease.serial == 0) lease.taken_after = std::max(lease.taken_after, m.serial);
        else if (static_cast<uint64_t>(lease.serial) < m.serial) older.push_back(id);
    }
    // The kicked characters leave the world with their saves; the answer follows the writes.
    for (PeerId id : older) _lease_kick(id);
    pg->when_written(m.account, [this, taker, account = m.account, serial = m.serial](bool) {
        if (_bus) _bus->publish(realm::Released{taker, account, serial});
    });
}

void GameServer::_lease_released(const realm::Released& m) {
    if (!_leases_on() || m.to != _bus->process_id()) return;
    for (auto& [id, lease] : _leases) {
        if (lease.account == m.account && static_cast<uint64_t>(lease.serial) == m.serial &&
            lease.fresh == Lease::Fresh::awaiting_release) {
            _lease_read_fresh(id);
            return;
        }
    }
}

bool GameServer::_lease_holds_entry(PeerId id, int64_t char_id) {
    auto it = _leases.find(id);
    // Until the database has answered the take, nobody knows whether another process held it.
    if (it == _leases.end() || (it->second.serial != 0 && it->second.fresh == Lease::Fresh::yes)) return false;
    it->second.held_entry = char_id;
    return true;
}

void GameServer::_lease_read_fresh(PeerId id) {
    auto it = _leases.find(id);
    if (it == _leases.end()) return;
    it->second.fresh = Lease::Fresh::reading;
    const std::string account = it->second.account;
    pg->read_account(account, [this, id, account](PgStore::AccountRead read) {
        auto it = _leases.find(id);
        if (it == _leases.end() || it->second.account != account) return;
        // A character already in the world (entered with a ticket, which reads afresh itself)
        // keeps its own state; a database that cannot be asked leaves what the login read.
        if (read.ok && read.account && !_players.contains(id)) db->refresh_characters(account, read.characters);
        it->second.fresh = Lease::Fresh::yes;
        const int64_t held = std::exchange(it->second.held_entry, 0);
        if (held != 0) _enter_chosen(id, held);
    });
}

void GameServer::_lease_check_waits() {
    if (_lease_waits.empty()) return;
    const int64_t now = _now_ms();
    std::vector<PeerId> late;
    // Only the leases still waiting stay listed.
    std::erase_if(_lease_waits, [&](PeerId id) {
        auto it = _leases.find(id);
        if (it == _leases.end() || it->second.fresh != Lease::Fresh::awaiting_release) return true;
        if (now < it->second.release_deadline_ms) return false;
        late.push_back(id);
        return true;
    });
    for (PeerId id : late) _lease_read_fresh(id);
}

void GameServer::_lease_kick(PeerId id) {
    // The lease is another process's now: nothing of this one's to release.
    _leases.erase(id);
    if (!_sessions.contains(id)) return;
    _log.write_info(fmt::format("[Diyar] {} hesabına başka bir süreçten girildi", _sessions.find(id)->account));
    _sessions.erase(id);
    _kick(id, KICK_TEXT);
    if (ServerPlayer* p = _player(id)) _leave_world(*p);
}

}  // namespace talvor
