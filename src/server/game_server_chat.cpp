// Chat and commands.
#include "server/game_server.h"

namespace talvor {

void GameServer::handle_chat(PeerId, const std::string&) {}

void GameServer::_handle_command(ServerPlayer&, const std::string&) {}

}  // namespace talvor
