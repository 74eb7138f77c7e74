// Parties of up to PARTY_MAX_SIZE players of one race, playing in their leader's layer.
//
// An invitation is held by the invited player (one at a time, the newest wins) and is tested
// only when it is used: accepting or declining uses it up whatever the outcome. The party's
// size and the leader's layer are tested again on acceptance, since invitations reserve
// nothing. Every refusal the player must see is a system message.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "engine/text/text.h"
#include "server/game_server.h"
#include "server/realm_party.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {

bool is_party_action(const std::string& action) {
    return std::any_of(std::begin(GameServer::PARTY_ACTIONS), std::end(GameServer::PARTY_ACTIONS),
                       [&](const char* a) { return action == a; });
}

}  // namespace

void GameServer::handle_party(PeerId id, const std::string& action, const std::string& target) {
    ServerPlayer* p = _player(id);
    if (!p) return;
    const int64_t now = _now_ms();
    if (now - p->last_party_ms < PARTY_REQUEST_COOLDOWN_MS) return;
    p->last_party_ms = now;
    // The length is judged before trimming: a padded name over the limit is refused too.
    if (!is_party_action(action) || text::length(target) > static_cast<size_t>(GameConstants::NAME_MAX_LENGTH))
        return;
    const std::string name = text::trim(target);

    if (action == "invite") {
        _party_invite(*p, name, now);
    } else if (action == "accept") {
        _party_accept(*p, now);
    } else if (action == "decline") {
        _party_decline(*p, now);
    } else if (action == "leave") {
        if (!p->party) _tell(*p, "Bir partide değilsin.");
        else _party_leave(*p, true);
    } else {
        _party_kick(*p, name);
    }
}

GameServer::ServerPlayer* GameServer::_find_player(const std::string& player_name) {
    const std::string key = text::lower_key(player_name);
    for (auto& [id, p] : _players)
        if (text::lower_key(p->name) == key) return p.get();
    return nullptr;
}

void GameServer::_party_invite(ServerPlayer& p, const std::string& target_name, int64_t now) {
    if (target_name.empty()) return _tell(p, "Kullanım: /davet <isim>");
    ServerPlayer* t = _find_player(target_name);
    if (!t && _realm_invite(p, target_name)) return;  // a player of another process
    if (!t) return _tell(p, fmt::format("Oyuncu bulunamadı: {}", target_name));
    if (t == &p) return _tell(p, "Kendini davet edemezsin.");
    if (p.party && p.party->leader != p.id) return _tell(p, "Yalnızca parti lideri davet edebilir.");
    if (p.party && p.party->members.size() >= static_cast<size_t>(GameConstants::PARTY_MAX_SIZE))
        return _tell(p, fmt::format("Parti dolu ({}/{}).", p.party->members.size(), GameConstants::PARTY_MAX_SIZE));
    if (t->party) return _tell(p, fmt::format("{} zaten bir partide.", t->name));
    if (t->race != p.race)
        return _tell(p, fmt::format("{} diğer ırktan; parti yalnızca kendi ırkınla kurulur.", t->name));

    t->invite_from = p.id;
    t->invite_expire_ms = now + PARTY_INVITE_TIMEOUT_MS;
    if (_realm_party) _realm_party->invitations.erase(t->id);  // the newest invitation wins
    rpc::send(_layer, t->id, rpc::ReceivePartyInvite{p.name});
    _tell(p, fmt::format("{} partiye davet edildi.", t->name));
}

void GameServer::_party_accept(ServerPlayer& t, int64_t now) {
    if (_realm_accept(t, now)) return;  // an invitation from another process
    const PeerId inviter_id = t.invite_from;
    t.invite_from = 0;
    ServerPlayer* inviter = inviter_id != 0 ? _player(inviter_id) : nullptr;
    // Valid up to and including the moment of expiry.
    if (!inviter || now > t.invite_expire_ms) return _tell(t, "Geçerli bir parti daveti yok.");
    if (t.party) return _tell(t, "Zaten bir partidesin.");
    if (inviter->party && inviter->party->leader != inviter->id)
        return _tell(t, "Davet eden artık parti lideri değil.");
    // Members on their way from another process hold their places.
    if (_party_places_taken(*inviter) >= GameConstants::PARTY_MAX_SIZE) return _tell(t, "Parti dolu.");
    if (t.layer != inviter->layer) {
        if (_layer_places_taken(inviter->layer) >= GameConstants::LAYER_CAPACITY) {
            _tell(t, fmt::format("Liderin katmanı dolu ({}/{}), katılamazsın.", GameConstants::LAYER_CAPACITY,
                                 GameConstants::LAYER_CAPACITY));
            _tell(*inviter, fmt::format("{} katılamadı: katmanın dolu.", t.name));
            return;
        }
    }

    _join_party(*inviter, t);
}

void GameServer::_party_decline(ServerPlayer& t, int64_t now) {
    if (_realm_decline(t, now)) return;  // an invitation from another process
    const PeerId inviter_id = t.invite_from;
    t.invite_from = 0;
    ServerPlayer* inviter = inviter_id != 0 ? _player(inviter_id) : nullptr;
    if (inviter && now <= t.invite_expire_ms) _tell(*inviter, fmt::format("{} parti davetini reddetti.", t.name));
}

void GameServer::_party_kick(ServerPlayer& p, const std::string& target_name) {
    if (!p.party || p.party->leader != p.id) return _tell(p, "Yalnızca parti lideri birini çıkarabilir.");
    ServerPlayer* t = _find_player(target_name);
    if (!t || t == &p || t->party != p.party) return _tell(p, fmt::format("Partide böyle biri yok: {}", target_name));
    _tell(*t, "Partiden çıkarıldın.");
    _party_leave(*t, true);
}

void GameServer::_party_leave(ServerPlayer& p, bool connected) {
    if (!p.party) return;
    // Hold the record: clearing the members' references below may drop the last one.
    const std::shared_ptr<Party> party = p.party;
    std::erase(party->members, p.id);
    p.party.reset();
    if (connected) rpc::send(_layer, p.id, rpc::ReceiveParty{"", {}});

    if (party->members.size() <= 1) {
        for (PeerId m : party->members) {
            ServerPlayer* last = _player(m);
            if (!last) continue;
            last->party.reset();
            rpc::send(_layer, m, rpc::ReceiveParty{"", {}});
            _tell(*last, "Parti dağıldı.");
        }
        party->members.clear();
        return;
    }

    std::string text = fmt::format("{} partiden ayrıldı.", p.name);
    if (party->leader == p.id) {
        // The longest-standing member takes over.
        party->leader = party->members.front();
        const ServerPlayer* leader = _player(party->leader);
        text += fmt::format(" Yeni lider: {}", leader ? leader->name : std::string());
    }
    _send_party_state(*party);
    _tell_party(*party, text);
}

void GameServer::_send_party_state(const Party& party) {
    std::vector<std::string> names;
    names.reserve(party.members.size());
    for (PeerId m : party.members)
        if (const ServerPlayer* member = _player(m)) names.push_back(member->name);
    const ServerPlayer* leader = _player(party.leader);
    const std::string leader_name = leader ? leader->name : std::string();
    for (PeerId m : party.members) rpc::send(_layer, m, rpc::ReceiveParty{leader_name, names});
}

void GameServer::_tell_party(const Party& party, const std::string& text) {
    for (PeerId m : party.members)
        if (const ServerPlayer* member = _player(m)) _tell(*member, text);
}

void GameServer::_join_party(ServerPlayer& leader, ServerPlayer& member) {
    if (!leader.party) {
        leader.party = std::make_shared<Party>();
        leader.party->leader = leader.id;
        leader.party->members.push_back(leader.id);
    }
    std::shared_ptr<Party> party = leader.party;
    party->members.push_back(member.id);
    member.party = party;
    _move_to_layer(member, leader.layer);
    _send_party_state(*party);
    _tell_party(*party, fmt::format("{} partiye katıldı.", member.name));
}

}  // namespace talvor
