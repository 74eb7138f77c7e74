// Movement validation: a reported position is accepted only while the horizontal distance
// from the last accepted one fits a budget that refills with the time between reports.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "server/game_server.h"
#include "server/movement_rules.h"
#include "server/realm_party.h"
#include "shared/remote_calls.h"

namespace talvor {

using namespace movement;

void GameServer::handle_state(PeerId id, Vec3f pos, double rot_y) {
    ServerPlayer* p = _player(id);
    if (!p) return;
    // Being handed to another process: the position stored for it stands.
    if (_realm_party && _realm_party->departures.count(id)) return;

    const int64_t now = _now_ms();
    const double dt = static_cast<double>(now - p->last_update_ms) / 1000.0;
    p->last_update_ms = now;
    p->move_budget = std::min(p->move_budget + dt * REFILL_PER_SECOND, BUDGET_CAP);

    if (!std::isfinite(pos.x) || !std::isfinite(pos.y) || !std::isfinite(pos.z) || !std::isfinite(rot_y) ||
        pos.y < LOWEST_Y) {
        _correct(*p);
        return;
    }
    // Height costs nothing: jumps and slopes are the client's physics.
    const Vec3f from = p->pos();
    const double dx = static_cast<double>(pos.x) - static_cast<double>(from.x);
    const double dz = static_cast<double>(pos.z) - static_cast<double>(from.z);
    const double distance = std::sqrt(dx * dx + dz * dz);
    if (distance > p->move_budget + SLACK) {
        _correct(*p);
        return;
    }
    p->move_budget -= distance;
    _set_pose(*p, pos, rot_y);
}

void GameServer::_correct(ServerPlayer& p) {
    _log.write_info(fmt::format("[Sunucu] Konum düzeltildi: {}", p.name));
    p.move_budget = MOVE_SPEED;
    ++_counts.corrections;
    rpc::send(_layer, p.id, rpc::CorrectPosition{p.pos()});
}

}  // namespace talvor
