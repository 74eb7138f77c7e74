// Movement validation: a reported position is accepted only while the horizontal distance
// from the last accepted one fits a budget that refills with the time between reports.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "server/game_server.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {
constexpr double MOVE_SPEED = GameConstants::MOVE_SPEED;
// A quarter above walking speed: an honest client walking flat out gains budget with every
// report, so uneven report intervals and frame hitches never add up to a correction.
constexpr double REFILL_PER_SECOND = MOVE_SPEED * 1.25;
// A second and a half of walking: enough for a burst of delayed reports to arrive together,
// too little for a client that stood still to bank a long teleport.
constexpr double BUDGET_CAP = MOVE_SPEED * 1.5;
// Rounding of reals and the client's own physics may step a little past the exact budget.
constexpr double SLACK = 0.25;
constexpr double LOWEST_Y = -100.0;
}  // namespace

void GameServer::handle_state(PeerId id, Vec3f pos, double rot_y) {
    ServerPlayer* p = _player(id);
    if (!p) return;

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
    const double dx = static_cast<double>(pos.x) - static_cast<double>(p->pos.x);
    const double dz = static_cast<double>(pos.z) - static_cast<double>(p->pos.z);
    const double distance = std::sqrt(dx * dx + dz * dz);
    if (distance > p->move_budget + SLACK) {
        _correct(*p);
        return;
    }
    p->move_budget -= distance;
    p->pos = pos;
    p->rot_y = rot_y;
}

void GameServer::_correct(ServerPlayer& p) {
    _log(fmt::format("[Sunucu] Konum düzeltildi: {}", p.name));
    p.move_budget = MOVE_SPEED;
    rpc::send(_layer, p.id, rpc::CorrectPosition{p.pos});
}

}  // namespace talvor
