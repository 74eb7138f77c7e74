// The scoring rules of the visible-set rebuild, as free functions so that the arithmetic
// (32-bit reals throughout, like the positions) is fixed in one place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shared/game_constants.h"
#include "engine/math/vec.h"

namespace talvor::visibility {

constexpr int REACH_CELLS = 3;  // ceil(AOI_LEAVE_RADIUS / AOI_CELL_SIZE)
constexpr double ENTER_RADIUS_SQ = GameConstants::AOI_ENTER_RADIUS * GameConstants::AOI_ENTER_RADIUS;
constexpr double LEAVE_RADIUS_SQ = GameConstants::AOI_LEAVE_RADIUS * GameConstants::AOI_LEAVE_RADIUS;
// A player already in view counts as if it stood at 0.8 of its distance.
constexpr double KEEP_FACTOR = 0.64;

static_assert(REACH_CELLS * GameConstants::AOI_CELL_SIZE >= GameConstants::AOI_LEAVE_RADIUS &&
              (REACH_CELLS - 1) * GameConstants::AOI_CELL_SIZE < GameConstants::AOI_LEAVE_RADIUS);

struct Candidate {
    uint32_t item;  // index into the caller's player order
    float score;
    bool was_visible;
    uint8_t slot = 0;  // its place in the current view, when was_visible
};

// Squared distance over all three axes, computed in 32-bit reals.
inline float distance_squared(Vec3f a, Vec3f b) {
    float dx = b.x - a.x;
    float dy = b.y - a.y;
    float dz = b.z - a.z;
    return dx * dx + dy * dy + dz * dz;
}

// Whether a player at squared distance d2 qualifies, and its score if so.
inline bool score_of(float d2, bool was_visible, float& score) {
    if (was_visible) {
        if (!(static_cast<double>(d2) <= LEAVE_RADIUS_SQ)) return false;
        score = static_cast<float>(static_cast<double>(d2) * KEEP_FACTOR);
        return true;
    }
    if (!(static_cast<double>(d2) <= ENTER_RADIUS_SQ)) return false;
    score = d2;
    return true;
}

// Infinite while the candidates fit under the cap; otherwise the cap-th smallest score.
// `scratch` is reused between calls so that a rebuild allocates nothing once warmed up.
float admission_threshold(std::span<const Candidate> candidates, std::vector<float>& scratch);

}  // namespace talvor::visibility
