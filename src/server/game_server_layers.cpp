// Layers: parallel copies of the world that split crowds. Players see only their own layer.
#include <fmt/format.h>

#include "server/game_server.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"

namespace talvor {

int GameServer::_pick_layer_for_solo() const {
    // The fullest layer below the solo cap; among equals, the one that opened first.
    int choice = 0;
    int choice_count = 0;
    // Strict `>` keeps the first layer met on a tie; 0 in `choice` means none found yet, so no
    // layer may be numbered 0.
    for (const auto& [layer, count] : _layer_counts) {
        if (count >= GameConstants::LAYER_SOLO_CAP) continue;
        if (choice == 0 || count > choice_count) {
            choice = layer;
            choice_count = count;
        }
    }
    if (choice != 0) return choice;
    // With an offset of 0 and layers 1 and 2 both at the cap, this yields 3.
    int free = 1 + _options.layer_offset;
    while (_layer_counts.contains(free)) ++free;
    return free;
}

void GameServer::_change_layer_count(int layer, int delta) {
    const int* present = _layer_counts.find(layer);
    const int count = (present ? *present : 0) + delta;
    // An emptied layer loses its entry, so its number can be picked again; a missing entry counts
    // as 0.
    if (count <= 0) _layer_counts.erase(layer);
    else _layer_counts.set(layer, count);
}

// Doesn't check capacity. Counts and the player's layer change before the broadcasts, which read
// both, so the mover is told of the new layer and not the old.
void GameServer::_move_to_layer(ServerPlayer& p, int layer) {
    if (p.layer == layer) return;
    const int old_layer = p.layer;
    _change_layer_count(old_layer, -1);
    _change_layer_count(layer, +1);
    _set_layer(p, layer);
    _take_out_of_views(p);
    _broadcast_layer_info(old_layer);
    _broadcast_layer_info(layer);
    _log.write_info(fmt::format("[Sunucu] {} katman {} -> {}", p.name, old_layer, layer));
}

void GameServer::_broadcast_layer_info(int layer) {
    const int* count = _layer_counts.find(layer);
    const int64_t population = count ? *count : 0;
    for (auto& [id, p] : _players)
        if (p->layer == layer) rpc::send(_layer, id, rpc::ReceiveLayer{layer, population});
}

}  // namespace talvor
