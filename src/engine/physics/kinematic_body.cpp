#include "engine/physics/kinematic_body.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace talvor {

namespace {
constexpr int MAX_SUBSTEPS = 64;
constexpr int MAX_PUSHES = 6;
// Bodies rest this far inside a floor so that the next step still finds it.
constexpr float CONTACT_SLOP = 1.0e-4f;
}  // namespace

bool KinematicBody::_depenetrate(const CollisionWorld& world, bool clip_velocity) {
    bool floor = false;
    for (int i = 0; i < MAX_PUSHES; ++i) {
        const auto contacts = world.capsule_contacts(position, radius, height, mask, self);
        if (contacts.empty()) break;
        const CollisionWorld::Contact& c = contacts.front();
        const float push = std::max(0.0f, c.depth - CONTACT_SLOP);
        position += c.normal * push;
        if (c.normal.y >= FLOOR_MIN_NORMAL_Y) floor = true;
        else on_wall = true;
        if (clip_velocity) {
            const float into = glm::dot(velocity, c.normal);
            if (into < 0.0f) velocity -= c.normal * into;
        }
        if (push <= 0.0f) {
            // Resting contact within the slop: it still decides the floor, but nothing moves.
            for (const auto& other : contacts) {
                if (other.normal.y >= FLOOR_MIN_NORMAL_Y) floor = true;
            }
            break;
        }
    }
    return floor;
}

void KinematicBody::move_and_slide(const CollisionWorld& world, float delta) {
    if (!(delta > 0.0f) || !std::isfinite(delta)) return;
    // A broken velocity (NaN, infinite) would carry the body off for good: drop it instead.
    for (float* v : {&velocity.x, &velocity.y, &velocity.z}) {
        if (!std::isfinite(*v)) *v = 0.0f;
    }
    const bool was_on_floor = on_floor;
    on_floor = false;
    on_wall = false;

    const float speed = glm::length(velocity);
    const float max_step = std::max(0.01f, radius * 0.5f);
    int steps = static_cast<int>(std::ceil(speed * delta / max_step));
    steps = std::clamp(steps, 1, MAX_SUBSTEPS);
    const float dt = delta / static_cast<float>(steps);
    for (int i = 0; i < steps; ++i) {
        position += velocity * dt;
        if (_depenetrate(world, true)) on_floor = true;
    }

    // Stay on the floor while walking over small steps down instead of hopping off them.
    if (!on_floor && was_on_floor && velocity.y <= 0.0f) {
        const Vec3f before = position;
        const bool wall_before = on_wall;
        position.y -= FLOOR_SNAP;
        if (_depenetrate(world, false)) {
            on_floor = true;
            velocity.y = 0.0f;  // landed, as a contact would have clipped it
        } else {
            position = before;
            on_wall = wall_before;
        }
    }
}

}  // namespace talvor
