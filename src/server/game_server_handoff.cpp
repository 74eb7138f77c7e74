// Entering the world with a one-time ticket instead of a password: how a party's member on
// another process of the realm joins its leader's process.
#include "server/game_server.h"
#include "shared/remote_calls.h"

namespace talvor {

const char* const GameServer::TICKET_REFUSED_MESSAGE = "Geçiş bileti geçersiz ya da süresi dolmuş; yeniden giriş yap.";

void GameServer::handle_ticket_entry(PeerId id, const std::string& ticket, int64_t protocol) {
    (void)ticket;
    (void)protocol;
    // No process of this realm hands tickets out yet: every ticket is unknown here.
    rpc::send(_layer, id, rpc::AuthResult{false, TICKET_REFUSED_MESSAGE, "", {}});
}

}  // namespace talvor
