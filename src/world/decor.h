// The world's static field: its size and the trees and rocks every client places alike.
// The decor is never sent over the network, so it must come out the same in every build:
// one generator (Pcg32), one seed, four draws per item in a fixed order, and skipped items
// still spend their draws.
#pragma once

#include <vector>

#include "engine/math/vec.h"

namespace talvor {

struct DecorItem {
    Vec3f position;  // on the ground, y = 0
    float scale = 1.0f;
    bool tree = true;  // else a rock
};

struct Decor {
    static constexpr float WORLD_SIZE = 400.0f;
    static constexpr unsigned DECOR_SEED = 1337;
    static constexpr int DECOR_COUNT = 300;
    static constexpr float SPAWN_CLEAR_RADIUS = 14.0f;
    // Decor centres stay this far inside the walls.
    static constexpr float HALF_EXTENT = WORLD_SIZE * 0.5f - 15.0f;
    static constexpr float PLAZA_RADIUS = SPAWN_CLEAR_RADIUS - 4.0f;

    // The items in drawing order, those near a spawn point left out.
    static std::vector<DecorItem> generate();
    // Whether (x, z) lies within SPAWN_CLEAR_RADIUS of some race's spawn point.
    static bool near_spawn(float x, float z);
};

}  // namespace talvor
