/*
 * Rolls the decor list from a fixed seed and drops the items whose centres would fall too close to
 * a race's spawn point.
 */
#include "world/decor.h"

#include <cmath>

#include "engine/text/pcg32.h"
#include "shared/game_data.h"

namespace talvor {

bool Decor::near_spawn(float x, float z) {
    for (int race = 0; race < GameData::race_count(); ++race) {
        const Vec3f s = GameData::spawn_point(race);
        if (std::hypot(x - s.x, z - s.z) < SPAWN_CLEAR_RADIUS) return true;
    }
    return false;
}

std::vector<DecorItem> Decor::generate() {
    Pcg32 rng(DECOR_SEED);
    std::vector<DecorItem> items;
    items.reserve(DECOR_COUNT);
    for (int i = 0; i < DECOR_COUNT; ++i) {
        // Evaluated as separate statements: the order of the draws is the contract.
        const float x = rng.uniformf(-HALF_EXTENT, HALF_EXTENT);
        const float z = rng.uniformf(-HALF_EXTENT, HALF_EXTENT);
        const float s = rng.uniformf(0.8f, 1.6f);
        const bool tree = rng.next_unit() < 0.75;
        // Tested only after all four draws, since skipping earlier would shift the generator for
        // the items that follow. The list can therefore hold fewer than DECOR_COUNT items.
        if (near_spawn(x, z)) continue;
        items.push_back(DecorItem{{x, 0.0f, z}, s, tree});
    }
    return items;
}

}  // namespace talvor
