// Static and movable colliders for the few shapes the world uses, and the queries on them.
// Up is +y. Every collider is a vertical prism with optional rounding, which keeps the
// closest-point maths exact and small:
//   ground  — the half-space below y = 0, limited to a square of half_extent around the origin
//   cylinder — vertical, with a centre height (the world's tree trunks and rocks)
//   box     — axis-aligned (the boundary walls)
//   capsule — vertical, base at its position (avatars' own bodies, so casts can skip them)
// Layers are bit masks: a query sees a collider when (collider layers & query mask) != 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/math/vec.h"

namespace talvor {

class CollisionWorld {
public:
    using BodyId = uint32_t;  // 0 is never a body
    static constexpr uint32_t LAYER_1 = 1u;

    struct Contact {
        BodyId body = 0;
        Vec3f normal;       // from the collider toward the query shape, unit length
        float depth = 0.0f; // how far the query shape must move along normal to just touch
    };

    struct Hit {
        BodyId body = 0;
        float distance = 0.0f;  // along the cast direction
        Vec3f point;            // centre of the cast sphere at the hit
        Vec3f normal;
    };

    BodyId add_ground(float half_extent, uint32_t layers = LAYER_1);
    BodyId add_cylinder(Vec3f centre, float radius, float height, uint32_t layers = LAYER_1);
    BodyId add_box(Vec3f centre, Vec3f size, uint32_t layers = LAYER_1);
    BodyId add_capsule(Vec3f base, float radius, float height, uint32_t layers = LAYER_1);
    // Moves a collider: centre for cylinders and boxes, base for capsules.
    void set_position(BodyId body, Vec3f position);
    void remove(BodyId body);
    size_t size() const { return _colliders.size(); }

    // Every collider the vertical capsule (base, radius, height) overlaps, deepest first.
    std::vector<Contact> capsule_contacts(Vec3f base, float radius, float height, uint32_t mask,
                                          BodyId exclude = 0) const;

    // A sphere of `radius` moving from `from` along the unit `direction`; the first collider
    // it touches within max_distance. A start already touching hits at distance 0.
    std::optional<Hit> sphere_cast(Vec3f from, Vec3f direction, float max_distance, float radius, uint32_t mask,
                                   BodyId exclude = 0) const;
    std::optional<Hit> ray_cast(Vec3f from, Vec3f direction, float max_distance, uint32_t mask,
                                BodyId exclude = 0) const {
        return sphere_cast(from, direction, max_distance, 0.0f, mask, exclude);
    }

private:
    enum class Kind : uint8_t { GROUND, CYLINDER, BOX, CAPSULE };
    struct Collider {
        BodyId id = 0;
        Kind kind = Kind::CYLINDER;
        uint32_t layers = 0;
        // Horizontal footprint: a disc (cx, cz, radius) or a rectangle (x0..x1, z0..z1).
        float cx = 0, cz = 0, radius = 0;
        float x0 = 0, x1 = 0, z0 = 0, z1 = 0;
        float y0 = 0, y1 = 0;  // vertical extent of the core
        float rounding = 0;    // capsules: the core is a segment swept by this radius
        float height = 0;
    };
    struct Closest {
        Vec3f on_query;
        Vec3f on_collider;
        float distance = 0;  // between the cores; 0 when the segment enters the core
        Vec3f exit_normal;   // when inside: the shortest way out
        float exit_depth = 0;
    };

    BodyId _add(Collider c);
    void _set_bounds(Collider& c, Vec3f position) const;
    // Closest points between the vertical segment x,z,[a,b] and a collider's core.
    static Closest _closest(const Collider& c, float x, float z, float a, float b);
    bool _sees(const Collider& c, uint32_t mask, BodyId exclude) const {
        return (c.layers & mask) != 0 && c.id != exclude;
    }

    std::vector<Collider> _colliders;
    BodyId _next_id = 1;
};

}  // namespace talvor
