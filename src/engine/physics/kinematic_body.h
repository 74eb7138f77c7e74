// A kinematic vertical capsule that moves by its velocity and slides along colliders.
// The caller applies gravity to velocity; move_and_slide settles on_floor (up is +y).
// position is the capsule's base (the feet). Moves are cut into steps of at most half the
// radius, so nothing tunnels through a wall at walking and falling speeds.
#pragma once

#include "engine/physics/collision_world.h"

namespace talvor {

struct KinematicBody {
    static constexpr float FLOOR_MIN_NORMAL_Y = 0.7f;  // about 45°: steeper counts as wall
    static constexpr float FLOOR_SNAP = 0.08f;

    Vec3f position;
    Vec3f velocity;
    float radius = 0.35f;
    float height = 1.8f;
    uint32_t mask = CollisionWorld::LAYER_1;
    CollisionWorld::BodyId self = 0;  // the body's own collider, if it has one
    bool on_floor = false;
    bool on_wall = false;

    void move_and_slide(const CollisionWorld& world, float delta);

private:
    // Pushes the body out of everything it overlaps; returns whether a floor held it.
    bool _depenetrate(const CollisionWorld& world, bool clip_velocity);
};

}  // namespace talvor
