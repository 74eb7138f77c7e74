// Parties.
#include "server/game_server.h"

namespace talvor {

void GameServer::handle_party(PeerId, const std::string&, const std::string&) {}

GameServer::ServerPlayer* GameServer::_find_player(const std::string&) { return nullptr; }

void GameServer::_party_invite(ServerPlayer&, const std::string&, int64_t) {}

void GameServer::_party_accept(ServerPlayer&, int64_t) {}

void GameServer::_party_decline(ServerPlayer&, int64_t) {}

void GameServer::_party_kick(ServerPlayer&, const std::string&) {}

void GameServer::_party_leave(ServerPlayer&, bool) {}

void GameServer::_send_party_state(const Party&) {}

void GameServer::_tell_party(const Party&, const std::string&) {}

}  // namespace talvor
