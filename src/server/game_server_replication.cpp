// Interest management and snapshot replication.
#include "server/game_server.h"

namespace talvor {

void GameServer::_network_tick() {}

CellKey GameServer::_cell_of(Vec3f pos, int layer) const { return InterestGrid::cell_of(pos, layer); }

void GameServer::_build_grid() {}

void GameServer::_update_visibility(ServerPlayer&, const InterestGrid&, int64_t) {}

void GameServer::_send_snapshot(ServerPlayer&, int64_t) {}

void GameServer::_print_stats() {}

}  // namespace talvor
