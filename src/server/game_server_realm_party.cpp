// Parties across the realm's processes. A party lives in its leader's process; a name that is
// not a player here but that the roster lists on another process is invited over the bus.
// Each rule is judged where its state lives: the leader's side (leader or not, the party's
// size, the race, the layer's room) on the leader's process, the invited player's side (in a
// party already, its invitation and when it lapses) on its own. Every answer is the design's
// text, told by the process that holds the player it is for. A process that does not answer
// leaves an invitation to lapse as any invitation does.
//
// An accepted invitation ends in a handoff (game_server_handoff.cpp): the leader's process
// hands out a one-time ticket and the member's process sends its player there.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "engine/text/text.h"
#include "server/game_server.h"
#include "server/realm_bus.h"
#include "server/realm_party.h"
#include "server/realm_roster.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {

using C = GameConstants;

std::string layer_full_text() {
    return fmt::format("Liderin katmanı dolu ({}/{}), katılamazsın.", C::LAYER_CAPACITY, C::LAYER_CAPACITY);
}

}  // namespace

bool GameServer::_realm_party_on() const { return _realm_party != nullptr; }

int GameServer::_party_places_taken(const ServerPlayer& leader) const {
    int n = leader.party ? static_cast<int>(leader.party->members.size()) : 1;
    if (_realm_party) n += _realm_party->tickets.reserved_for_leader(leader.id, _now_ms());
    return n;
}

int GameServer::_layer_places_taken(int layer) const {
    const int* population = _layer_counts.find(layer);
    int n = population ? *population : 0;
    if (_realm_party) n += _realm_party->tickets.reserved_in_layer(layer, _now_ms());
    return n;
}

void GameServer::_realm_party_sweep() {
    if (!_realm_party) return;
    const int64_t now = _now_ms();
    // Whatever a player who left still held goes with its time.
    std::erase_if(_realm_party->invitations, [now](const auto& kv) { return now > kv.second.expire_ms; });
    std::erase_if(_realm_party->acceptances,
                  [now](const auto& kv) { return now - kv.second.sent_ms > RealmParty::ACCEPT_WAIT_MS; });
    _realm_party->tickets.expire(now);
}

// ---------------------------------------------------------------------------------------
// The player's side: requests that reach another process.

bool GameServer::_realm_invite(ServerPlayer& p, const std::string& target_name) {
    if (!_realm_party) return false;
    const std::string key = text::lower_key(target_name);
    uint64_t process = 0;
    for (const RealmRoster::Process& other : _roster->processes()) {
        for (const realm::RosterEntry& e : other.entries)
            if (text::lower_key(e.name) == key) process = other.id;
        if (process != 0) break;
    }
    if (process == 0) return false;
    // The leader's side of the rules, here; the invited player's side on its process.
    if (p.party && p.party->leader != p.id) {
        _tell(p, "Yalnızca parti lideri davet edebilir.");
        return true;
    }
    if (p.party && p.party->members.size() >= static_cast<size_t>(C::PARTY_MAX_SIZE)) {
        _tell(p, fmt::format("Parti dolu ({}/{}).", p.party->members.size(), C::PARTY_MAX_SIZE));
        return true;
    }
    _bus->publish(realm::PartyInvite{process, p.id, p.name, p.race, target_name});
    return true;
}

bool GameServer::_realm_accept(ServerPlayer& t, int64_t now) {
    const std::optional<RealmParty::Invitation> held = _realm_party ? _realm_party->take_invitation(t.id) : std::nullopt;
    if (!held) return false;
    t.invite_from = 0;
    const RealmParty::Invitation& invitation = *held;
    if (now > invitation.expire_ms) {
        _tell(t, "Geçerli bir parti daveti yok.");
        return true;
    }
    if (t.party) {
        _tell(t, "Zaten bir partidesin.");
        return true;
    }
    // The leader's process decides the rest and answers with a ticket or the refusal.
    _realm_party->acceptances[t.id] = RealmParty::Acceptance{invitation.process, t.char_id, now};
    _bus->publish(realm::PartyAccept{invitation.process, invitation.inviter, invitation.inviter_name, t.id, t.account,
                                     t.char_id, t.name, t.race});
    return true;
}

bool GameServer::_realm_decline(ServerPlayer& t, int64_t now) {
    const std::optional<RealmParty::Invitation> invitation =
        _realm_party ? _realm_party->take_invitation(t.id) : std::nullopt;
    if (!invitation) return false;
    t.invite_from = 0;
    if (now <= invitation->expire_ms)
        _bus->publish(realm::PartyDecline{invitation->process, invitation->inviter, invitation->inviter_name, t.name});
    return true;
}

// ---------------------------------------------------------------------------------------
// Messages from the other processes.

void GameServer::_realm_accept_here(uint64_t sender, const realm::PartyAccept& m) {
    auto refuse = [&](realm::AcceptRefusal reason) {
        _bus->publish(realm::AcceptRefused{sender, m.member, m.character, reason});
    };
    ServerPlayer* inviter = _player(m.inviter);
    // The inviter left the world (or its connection is someone else's by now).
    if (!inviter || inviter->name != m.inviter_name || inviter->race != m.race || _draining)
        return refuse(realm::AcceptRefusal::no_invitation);
    if (inviter->party && inviter->party->leader != inviter->id) return refuse(realm::AcceptRefusal::not_leader);
    if (_party_places_taken(*inviter) >= C::PARTY_MAX_SIZE) return refuse(realm::AcceptRefusal::party_full);
    // The member plays on another process, so never in the leader's layer yet.
    if (_layer_places_taken(inviter->layer) >= C::LAYER_CAPACITY) {
        _tell(*inviter, fmt::format("{} katılamadı: katmanın dolu.", m.member_name));
        return refuse(realm::AcceptRefusal::layer_full);
    }
    HandoffTickets::Ticket ticket{m.account, m.character, m.member_name, m.race, inviter->id, inviter->name, inviter->layer};
    const std::optional<std::string> text = _realm_party->tickets.issue(std::move(ticket), _now_ms());
    if (!text || _options.public_url.empty()) {
        // Nothing to send the member with: its acceptance lapses unanswered.
        _log.write_error(fmt::format("[Diyar] {} için geçiş bileti verilemedi", m.member_name));
        return;
    }
    _bus->publish(realm::PartyTicket{sender, m.member, m.character, _options.public_url, *text});
}

bool GameServer::_realm_party_receive(realm::Envelope& e) {
    if (!_realm_party) {
        // Without the database no member can be handed over: party messages mean nothing here.
        return std::visit(
            [](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                return std::is_same_v<M, realm::PartyInvite> || std::is_same_v<M, realm::InviteAnswer> ||
                       std::is_same_v<M, realm::PartyAccept> || std::is_same_v<M, realm::AcceptRefused> ||
                       std::is_same_v<M, realm::PartyTicket> || std::is_same_v<M, realm::PartyDecline>;
            },
            e.message);
    }
    const uint64_t self = _bus->process_id();
    const uint64_t sender = e.sender;
    const int64_t now = _now_ms();
    return std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, realm::PartyInvite>) {
                if (m.to != self) return true;
                auto answer = [&](realm::InviteOutcome outcome, const std::string& name) {
                    _bus->publish(realm::InviteAnswer{sender, m.inviter, m.inviter_name, outcome, name});
                };
                ServerPlayer* t = _find_player(m.target);
                if (!t) return answer(realm::InviteOutcome::not_found, m.target), true;
                if (t->party) return answer(realm::InviteOutcome::in_party, t->name), true;
                if (t->race != m.race) return answer(realm::InviteOutcome::other_race, t->name), true;
                // The newest invitation wins, from here or from anywhere.
                t->invite_from = 0;
                _realm_party->invitations[t->id] =
                    RealmParty::Invitation{sender, m.inviter, m.inviter_name, now + PARTY_INVITE_TIMEOUT_MS};
                rpc::send(_layer, t->id, rpc::ReceivePartyInvite{m.inviter_name});
                answer(realm::InviteOutcome::invited, t->name);
            } else if constexpr (std::is_same_v<M, realm::InviteAnswer>) {
                if (m.to != self) return true;
                ServerPlayer* p = _player(m.inviter);
                if (!p || p->name != m.inviter_name) return true;
                switch (m.outcome) {
                    case realm::InviteOutcome::invited: _tell(*p, fmt::format("{} partiye davet edildi.", m.target)); break;
                    case realm::InviteOutcome::not_found: _tell(*p, fmt::format("Oyuncu bulunamadı: {}", m.target)); break;
                    case realm::InviteOutcome::in_party: _tell(*p, fmt::format("{} zaten bir partide.", m.target)); break;
                    case realm::InviteOutcome::other_race:
                        _tell(*p, fmt::format("{} diğer ırktan; parti yalnızca kendi ırkınla kurulur.", m.target));
                        break;
                }
            } else if constexpr (std::is_same_v<M, realm::PartyAccept>) {
                if (m.to == self) _realm_accept_here(sender, m);
            } else if constexpr (std::is_same_v<M, realm::AcceptRefused> || std::is_same_v<M, realm::PartyTicket>) {
                if (m.to != self) return true;
                // Only an answer to this player's own acceptance, from the process it went to.
                auto it = _realm_party->acceptances.find(m.member);
                if (it == _realm_party->acceptances.end() || it->second.process != sender ||
                    it->second.character != m.character)
                    return true;
                _realm_party->acceptances.erase(it);
                ServerPlayer* t = _player(m.member);
                if (!t || t->char_id != m.character) return true;
                if constexpr (std::is_same_v<M, realm::PartyTicket>) {
                    // Joined another party meanwhile: the ticket simply lapses there.
                    if (!t->party) _handoff_start(*t, m.address, m.ticket);
                } else {
                    switch (m.reason) {
                        case realm::AcceptRefusal::no_invitation: _tell(*t, "Geçerli bir parti daveti yok."); break;
                        case realm::AcceptRefusal::not_leader: _tell(*t, "Davet eden artık parti lideri değil."); break;
                        case realm::AcceptRefusal::party_full: _tell(*t, "Parti dolu."); break;
                        case realm::AcceptRefusal::layer_full: _tell(*t, layer_full_text()); break;
                    }
                }
            } else if constexpr (std::is_same_v<M, realm::PartyDecline>) {
                if (m.to != self) return true;
                ServerPlayer* p = _player(m.inviter);
                if (p && p->name == m.inviter_name) _tell(*p, fmt::format("{} parti davetini reddetti.", m.member_name));
            } else {
                return false;
            }
            return true;
        },
        e.message);
}

}  // namespace talvor
