// A party's member handed over to its leader's process, and its entry there with the
// one-time ticket instead of a password.
//
// The member's process stores the character first (its later reports are dropped, so the
// position stored is the one it arrives with) and waits for the database to acknowledge the
// write; only then does it send `receive_handoff` and let the session end as a logout does. The
// leader's process takes the ticket once, within its time, as a login: the same per-connection
// and per-address bounds, the account's lease, the account and character read fresh from the
// database; then the world entry of `request_enter_world`, into the leader's layer and party.
#include <fmt/format.h>

#include "server/account_database.h"
#include "server/game_server.h"
#include "server/pg_store.h"
#include "server/realm_party.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {
using C = GameConstants;
}  // namespace

const char* const GameServer::TICKET_REFUSED_MESSAGE = "Geçiş bileti geçersiz ya da süresi dolmuş; yeniden giriş yap.";

// ---------------------------------------------------------------------------------------
// The member's process.

void GameServer::_handoff_start(ServerPlayer& t, const std::string& address, const std::string& ticket) {
    const PeerId id = t.id;
    _realm_party->departures[id] = RealmParty::Departure{t.char_id, address, ticket};
    db->save_character_state(t.char_id, t.pos(), t.rot_y());
    _persist();
    // Answered once the account's rows are committed: the leader's process reads them after.
    pg->when_written(t.account, [this, id](bool stored) { _handoff_stored(id, stored); });
}

void GameServer::_handoff_stored(PeerId id, bool stored) {
    auto it = _realm_party->departures.find(id);
    if (it == _realm_party->departures.end()) return;
    const RealmParty::Departure departure = std::move(it->second);
    _realm_party->departures.erase(it);
    ServerPlayer* t = _player(id);
    if (!t || t->char_id != departure.character) return;
    if (!stored) {
        // The leader's process would read an older position: the member stays here, and the
        // ticket lapses unused.
        _tell(*t, DATABASE_AWAY_MESSAGE);
        return;
    }
    rpc::send(_layer, id, rpc::ReceiveHandoff{departure.address, departure.ticket});
    _log.write_info(fmt::format("[Diyar] {} liderinin sürecine gönderildi ({})", t->name, departure.address));
    // As a logout: the session ends here and the world sees the player leave.
    const std::string account = t->account;
    _sessions.erase(id);
    _lease_end(id);
    _leave_world(*t);
    _close_later(id);
    // The leader's process has the account now; a copy kept here would soon be older.
    db->forget_account(account);
}

// ---------------------------------------------------------------------------------------
// The leader's process.

void GameServer::handle_ticket_entry(PeerId id, const std::string& ticket, int64_t protocol) {
    if (!_pending.contains(id) || _sessions.contains(id)) return;
    // One request at a time on a connection, as with logins.
    if (_deriving.count(id)) {
        ++_throttled;
        _log_throttled();
        return;
    }
    if (_draining) return _auth_fail(id, DRAINING_MESSAGE);
    if (_refuses_plain_login(id)) return _auth_fail(id, PLAIN_LOGIN_MESSAGE);
    // Tickets count against the logins' bound per connection ...
    if (++_auth_attempts[id] > MAX_AUTH_ATTEMPTS_PER_PEER) {
        _pending.erase(id);
        _kick(id, "Çok fazla deneme.");
        return;
    }
    // ... and against the checks under way per address and in all.
    const auto where = _addresses.find(id);
    const std::string address = where == _addresses.end() ? std::string() : where->second;
    if ((!address.empty() && _derivations_per_address[address] >= MAX_DERIVATIONS_PER_ADDRESS) ||
        _reads_in_flight >= MAX_ACCOUNT_READS) {
        ++_throttled;
        _log_throttled();
        return _auth_fail(id, THROTTLE_MESSAGE);
    }
    std::optional<HandoffTickets::Redeemed> used;
    if (_realm_party && protocol == C::PROTOCOL_VERSION) used = _realm_party->tickets.redeem(ticket, _now_ms());
    if (!used) return _auth_fail(id, TICKET_REFUSED_MESSAGE);

    const std::string key = used->ticket.account;
    // A copy held from an earlier visit may be older than the save the member arrives with.
    bool in_use = _account_reads.count(key) > 0;
    for (const auto& [other, s] : _sessions) in_use = in_use || s.account == key;
    if (!in_use) db->forget_account(key);

    ++_reads_in_flight;
    ++_account_reads[key];
    if (!address.empty()) ++_derivations_per_address[address];
    _deriving.try_emplace(id);
    pg->read_account(key, [this, id, key, address, used = std::move(*used)](PgStore::AccountRead read) {
        --_reads_in_flight;
        if (auto it = _account_reads.find(key); it != _account_reads.end() && --it->second <= 0) _account_reads.erase(it);
        if (!address.empty()) {
            auto count = _derivations_per_address.find(address);
            if (count != _derivations_per_address.end() && --count->second <= 0) _derivations_per_address.erase(count);
        }
        if (read.ok && read.account) db->adopt_account(key, std::move(*read.account), std::move(read.characters));
        _finish_hold(id, [&] {
            if (!_pending.contains(id) || _sessions.contains(id)) return _realm_party->tickets.finish(used.key);
            if (!read.ok) {
                _realm_party->tickets.finish(used.key);
                return _auth_fail(id, DATABASE_AWAY_MESSAGE);
            }
            _ticket_enter(id, used.key, used.ticket);
        });
    });
}

void GameServer::_ticket_enter(PeerId id, const std::string& key, const HandoffTickets::Ticket& ticket) {
    // Its places were held for it until now; the checks below count it no more.
    _realm_party->tickets.finish(key);
    const std::optional<CharacterRecord> record = db->owned_character(ticket.account, ticket.character);
    if (!db->has_account(ticket.account) || !record) return _auth_fail(id, TICKET_REFUSED_MESSAGE);
    _open_session(id, ticket.account, ticket.account, false);
    const Session* session = _sessions.find(id);
    if (!session) return;

    // The party is its leader's as it stands now: the rules of an acceptance, once more.
    ServerPlayer* leader = _player(ticket.leader);
    if (leader && leader->name != ticket.leader_name) leader = nullptr;
    std::string refusal;
    bool layer_full = false;
    if (!leader) {
        refusal = "Geçerli bir parti daveti yok.";
    } else if (leader->party && leader->party->leader != leader->id) {
        refusal = "Davet eden artık parti lideri değil.";
    } else if (_party_places_taken(*leader) >= C::PARTY_MAX_SIZE) {
        refusal = "Parti dolu.";
    } else if (_layer_places_taken(leader->layer) >= C::LAYER_CAPACITY) {
        refusal = fmt::format("Liderin katmanı dolu ({}/{}), katılamazsın.", C::LAYER_CAPACITY, C::LAYER_CAPACITY);
        layer_full = true;
    }
    ServerPlayer& t = _enter_world(id, *session, ticket.character, *record, refusal.empty() ? leader->layer : 0);
    _log.write_info(fmt::format("[Diyar] {} geçiş biletiyle geldi", t.name));
    if (!refusal.empty()) {
        _tell(t, refusal);
        if (layer_full) _tell(*leader, fmt::format("{} katılamadı: katmanın dolu.", t.name));
        return;
    }
    // Entered in the leader's layer already: joining moves nothing.
    _join_party(*leader, t);
}

}  // namespace talvor
