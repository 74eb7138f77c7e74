/*
 * Casts a sphere from the pivot along the arm's direction and places the camera just short of what
 * it hits.
 */
#include "engine/physics/spring_arm.h"

#include <algorithm>
#include <cmath>

namespace talvor {

Vec3f arm_direction(float yaw, float pitch) {
    // (0, 0, 1) turned by pitch about x, then by yaw about y.
    const float cp = std::cos(pitch);
    return {std::sin(yaw) * cp, -std::sin(pitch), std::cos(yaw) * cp};
}

float SpringArm::current_length(const CollisionWorld& world, Vec3f pivot, float yaw, float pitch) const {
    const float reach = std::max(0.0f, length);
    const auto hit = world.sphere_cast(pivot, arm_direction(yaw, pitch), reach, probe_radius, mask, exclude);
    if (!hit) return reach;
    // Subtracting margin can pass zero: a hit at 0.03 with margin 0.05 gives 0, not a camera
    // behind the pivot.
    return std::clamp(hit->distance - margin, 0.0f, reach);
}

Vec3f SpringArm::camera_position(const CollisionWorld& world, Vec3f pivot, float yaw, float pitch) const {
    const float l = current_length(world, pivot, yaw, pitch);
    return pivot + arm_direction(yaw, pitch) * l;
}

}  // namespace talvor
