// A camera arm from a pivot: at yaw 0 and pitch 0 it reaches toward +z (behind an avatar
// that faces −z); a negative pitch raises the camera. It shortens to stay in front of the
// first collider between the pivot and its end.
#pragma once

#include "engine/physics/collision_world.h"

namespace talvor {

// Unit direction from the pivot toward the camera.
Vec3f arm_direction(float yaw, float pitch);

struct SpringArm {
    float length = 5.0f;
    float probe_radius = 0.2f;
    float margin = 0.05f;
    uint32_t mask = CollisionWorld::LAYER_1;
    CollisionWorld::BodyId exclude = 0;

    // The arm's length after shortening, in [0, length].
    float current_length(const CollisionWorld& world, Vec3f pivot, float yaw, float pitch) const;
    Vec3f camera_position(const CollisionWorld& world, Vec3f pivot, float yaw, float pitch) const;
};

}  // namespace talvor
