// The numbers of the movement check, in one place so that the protocol guide can name them.
#pragma once

#include "shared/game_constants.h"

namespace talvor::movement {

// The budget on entry and after a correction.
constexpr double MOVE_SPEED = GameConstants::MOVE_SPEED;
// A quarter above walking speed: an honest client walking flat out gains budget with every
// report, so uneven report intervals and frame hitches never add up to a correction.
constexpr double REFILL_PER_SECOND = MOVE_SPEED * 1.25;
// A second and a half of walking: enough for a burst of delayed reports to arrive together,
// too little for a client that stood still to bank a long teleport.
constexpr double BUDGET_CAP = MOVE_SPEED * 1.5;
// Rounding of reals and the client's own physics may step a little past the exact budget.
constexpr double SLACK = 0.25;
constexpr double LOWEST_Y = -100.0;  // lowest accepted height

}  // namespace talvor::movement
