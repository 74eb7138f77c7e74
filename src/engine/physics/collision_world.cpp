/*
 * Keeps the colliders in one flat list and answers overlap and cast queries by scanning it. Both
 * queries first discard colliders by layer and by bounding box, then pass the rest to _closest,
 * which measures to a collider's unrounded core. The queries themselves account for the collider's
 * rounding and their own radius, so a change to what counts as core has to be made in _set_bounds,
 * _closest and both queries together. Placement happens in _set_bounds, which the add methods
 * other than the ground's share with set_position.
 */
#include "engine/physics/collision_world.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/common.hpp>

namespace talvor {

namespace {
constexpr float GROUND_DEPTH = 1.0e6f;
// A cast stops once the gap is this small, since steps toward a curved surface can keep shrinking
// without reaching zero.
constexpr float TOUCH_EPSILON = 1.0e-4f;
constexpr int MAX_CAST_ITERATIONS = 160;
}  // namespace

// Ids count up from 1 and are not handed back by remove, so an exclude of 0 matches no collider.
CollisionWorld::BodyId CollisionWorld::_add(Collider c) {
    c.id = _next_id++;
    _colliders.push_back(c);
    return c.id;
}

// The slab's top is at y = 0 and its bottom far below, so a body that has sunk deep still counts
// as inside and is pushed up. The ground skips _set_bounds, and set_position leaves it where it
// is.
CollisionWorld::BodyId CollisionWorld::add_ground(float half_extent, uint32_t layers) {
    Collider c;
    c.kind = Kind::GROUND;
    c.layers = layers;
    c.x0 = c.z0 = -half_extent;
    c.x1 = c.z1 = half_extent;
    c.y0 = -GROUND_DEPTH;
    c.y1 = 0.0f;
    return _add(c);
}

CollisionWorld::BodyId CollisionWorld::add_cylinder(Vec3f centre, float radius, float height, uint32_t layers) {
    Collider c;
    c.kind = Kind::CYLINDER;
    c.layers = layers;
    c.radius = std::max(0.0f, radius);
    c.height = std::max(0.0f, height);
    _set_bounds(c, centre);
    return _add(c);
}

CollisionWorld::BodyId CollisionWorld::add_box(Vec3f centre, Vec3f size, uint32_t layers) {
    Collider c;
    c.kind = Kind::BOX;
    c.layers = layers;
    c.x1 = std::max(0.0f, size.x);  // x0 = z0 = 0: the extents are the size until placed
    c.z1 = std::max(0.0f, size.z);
    c.height = std::max(0.0f, size.y);
    _set_bounds(c, centre);
    return _add(c);
}

CollisionWorld::BodyId CollisionWorld::add_capsule(Vec3f base, float radius, float height, uint32_t layers) {
    Collider c;
    c.kind = Kind::CAPSULE;
    c.layers = layers;
    c.rounding = std::max(0.0f, radius);
    // At least two radii tall, so that the core's lower end cannot lie above its upper end; at
    // exactly two the capsule is a sphere.
    c.height = std::max(height, 2.0f * c.rounding);
    _set_bounds(c, base);
    return _add(c);
}

void CollisionWorld::_set_bounds(Collider& c, Vec3f p) const {
    switch (c.kind) {
    case Kind::GROUND:
        break;
    case Kind::CYLINDER:
        c.cx = p.x;
        c.cz = p.z;
        c.y0 = p.y - c.height * 0.5f;
        c.y1 = p.y + c.height * 0.5f;
        break;
    case Kind::BOX: {
        // The footprint's own extents carry the size from one placement to the next.
        const float w = c.x1 - c.x0;
        const float d = c.z1 - c.z0;
        c.x0 = p.x - w * 0.5f;
        c.x1 = p.x + w * 0.5f;
        c.z0 = p.z - d * 0.5f;
        c.z1 = p.z + d * 0.5f;
        c.y0 = p.y - c.height * 0.5f;
        c.y1 = p.y + c.height * 0.5f;
        break;
    }
    case Kind::CAPSULE:
        c.cx = p.x;
        c.cz = p.z;
        // The core leaves out both round caps: base 0, radius 0.35 and height 1.8 give a segment
        // from 0.35 to 1.45. The footprint radius stays 0, and the caps come back through
        // rounding.
        c.y0 = p.y + c.rounding;
        c.y1 = p.y + c.height - c.rounding;
        break;
    }
}

void CollisionWorld::set_position(BodyId body, Vec3f position) {
    for (Collider& c : _colliders) {
        if (c.id == body) _set_bounds(c, position);
    }
}

void CollisionWorld::remove(BodyId body) {
    std::erase_if(_colliders, [body](const Collider& c) { return c.id == body; });
}

CollisionWorld::Closest CollisionWorld::_closest(const Collider& c, float x, float z, float a, float b) {
    Closest out;
    // Horizontal: the nearest point of the footprint, and the shortest way out of it.
    float hx = x, hz = z;
    float exit_h = std::numeric_limits<float>::max();
    Vec3f exit_h_normal{1, 0, 0};
    if (c.kind == Kind::CYLINDER || c.kind == Kind::CAPSULE) {
        const float dx = x - c.cx, dz = z - c.cz;
        const float d = glm::length(Vec2f{dx, dz});
        // Outside the disc d is above zero, so the divisions are sound. A capsule's disc has
        // radius 0, so only a point exactly on its axis takes the other branch, with exit_h 0 and
        // the default +x normal.
        if (d > c.radius) {
            hx = c.cx + dx / d * c.radius;
            hz = c.cz + dz / d * c.radius;
        } else {
            exit_h = c.radius - d;
            if (d > 1e-6f) exit_h_normal = {dx / d, 0, dz / d};
        }
    } else {
        hx = std::clamp(x, c.x0, c.x1);
        hz = std::clamp(z, c.z0, c.z1);
        if (hx == x && hz == z && c.kind == Kind::BOX) {
            // The nearest side wins: in a box spanning x 0..4 and z 0..2, the point (1, 0.5) has
            // exits 1, 3, 0.5 and 1.5, and leaves toward -z.
            const float exits[4] = {x - c.x0, c.x1 - x, z - c.z0, c.z1 - z};
            const Vec3f normals[4] = {{-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
            for (int i = 0; i < 4; ++i) {
                if (exits[i] < exit_h) {
                    exit_h = exits[i];
                    exit_h_normal = normals[i];
                }
            }
        }
    }
    // Vertical: the gap between [a, b] and [y0, y1].
    float ys, yc;
    if (b < c.y0) {
        ys = b;
        yc = c.y0;
    } else if (a > c.y1) {
        ys = a;
        yc = c.y1;
    } else {
        // Where the heights overlap, both points take the middle of the shared span, so the
        // distance is purely horizontal. A segment 0.35..1.45 against a core 1..3 meets at 1.225.
        ys = yc = (std::max(a, c.y0) + std::min(b, c.y1)) * 0.5f;
    }
    out.on_query = {x, ys, z};
    out.on_collider = {hx, yc, hz};
    out.distance = glm::distance(out.on_query, out.on_collider);
    // Below this distance the difference of the two points is too short to give a direction, so
    // the exit normal stands in for it.
    if (out.distance <= 1e-6f) {
        out.distance = 0.0f;
        // Inside the core: leave by the shortest way (the ground only upward).
        out.exit_normal = {0, 1, 0};
        // Going up, the segment's lower end must clear the top; going down, its upper end must
        // clear the bottom. Later candidates must be strictly shorter, so a tie goes to up, then
        // down. A segment 2.9..4 on the axis of a cylinder 0.5 in radius and 0..3 high has exits
        // 0.1, 4 and 0.5, and rises by 0.1.
        out.exit_depth = c.y1 - a;
        if (c.kind != Kind::GROUND) {
            if (b - c.y0 < out.exit_depth) {
                out.exit_depth = b - c.y0;
                out.exit_normal = {0, -1, 0};
            }
            if (exit_h < out.exit_depth) {
                out.exit_depth = exit_h;
                out.exit_normal = exit_h_normal;
            }
        }
    }
    return out;
}

std::vector<CollisionWorld::Contact> CollisionWorld::capsule_contacts(Vec3f base, float radius, float height,
                                                                      uint32_t mask, BodyId exclude) const {
    std::vector<Contact> contacts;
    const float a = base.y + radius;
    // A height below two radii would turn the segment upside down; it shrinks to a point instead,
    // and the query acts as a sphere.
    const float b = std::max(a, base.y + height - radius);
    for (const Collider& c : _colliders) {
        if (!_sees(c, mask, exclude)) continue;
        const float reach = radius + c.rounding;
        if (c.kind == Kind::CYLINDER || c.kind == Kind::CAPSULE) {
            if (std::abs(base.x - c.cx) > c.radius + reach || std::abs(base.z - c.cz) > c.radius + reach) continue;
        } else if (base.x < c.x0 - reach || base.x > c.x1 + reach || base.z < c.z0 - reach || base.z > c.z1 + reach) {
            continue;
        }
        if (a - reach > c.y1 || b + reach < c.y0) continue;
        const Closest cl = _closest(c, base.x, base.z, a, b);
        Contact contact;
        contact.body = c.id;
        if (cl.distance > 0.0f) {
            // With radius 0.35, a cylinder of radius 0.5 whose axis is 0.75 away leaves a distance
            // of 0.25, hence a depth of 0.1.
            contact.depth = reach - cl.distance;
            if (contact.depth <= 0.0f) continue;
            contact.normal = (cl.on_query - cl.on_collider) / cl.distance;
        } else {
            // The segment must first leave the core and then back off by the full reach as well.
            contact.depth = cl.exit_depth + reach;
            contact.normal = cl.exit_normal;
        }
        contacts.push_back(contact);
    }
    // KinematicBody resolves only the front contact before it queries again, so this order decides
    // the push. Equal depths keep the order in which the colliders were added.
    std::stable_sort(contacts.begin(), contacts.end(),
                     [](const Contact& l, const Contact& r) { return l.depth > r.depth; });
    return contacts;
}

std::optional<CollisionWorld::Hit> CollisionWorld::sphere_cast(Vec3f from, Vec3f direction, float max_distance,
                                                               float radius, uint32_t mask,
                                                               BodyId exclude) const {
    const float dl = glm::length(direction);
    // Written as negated comparisons so that NaN is refused too.
    if (!(dl > 0.0f) || !(max_distance >= 0.0f)) return std::nullopt;
    direction /= dl;
    // Candidates: colliders whose bounds come near the cast's segment.
    const Vec3f to = from + direction * max_distance;
    // The box around the whole swept sphere; the colliders' own boxes below include their rounding
    // but not the cast radius.
    const Vec3f lo = glm::min(from, to) - radius, hi = glm::max(from, to) + radius;
    std::vector<const Collider*> near;
    for (const Collider& c : _colliders) {
        if (!_sees(c, mask, exclude)) continue;
        float bx0, bx1, bz0, bz1;
        if (c.kind == Kind::CYLINDER || c.kind == Kind::CAPSULE) {
            const float r = c.radius + c.rounding;
            bx0 = c.cx - r, bx1 = c.cx + r, bz0 = c.cz - r, bz1 = c.cz + r;
        } else {
            bx0 = c.x0, bx1 = c.x1, bz0 = c.z0, bz1 = c.z1;
        }
        if (bx1 < lo.x || bx0 > hi.x || bz1 < lo.z || bz0 > hi.z) continue;
        if (c.y1 + c.rounding < lo.y || c.y0 - c.rounding > hi.y) continue;
        near.push_back(&c);
    }
    if (near.empty()) return std::nullopt;

    // Sphere tracing on exact distances: every step is as long as the free space allows.
    float t = 0.0f;
    for (int i = 0; i < MAX_CAST_ITERATIONS; ++i) {
        const Vec3f p = from + direction * t;
        float best = std::numeric_limits<float>::max();
        const Collider* best_c = nullptr;
        Closest best_cl;
        for (const Collider* c : near) {
            const Closest cl = _closest(*c, p.x, p.z, p.y, p.y);
            // The gap between the two surfaces. It is negative when the sphere already overlaps,
            // which ends the cast at once with distance 0.
            const float d = std::max(0.0f, cl.distance - c->rounding) - radius;
            if (d < best) {
                best = d;
                best_c = c;
                best_cl = cl;
            }
        }
        if (best <= TOUCH_EPSILON || i == MAX_CAST_ITERATIONS - 1) {
            Hit hit;
            hit.body = best_c->id;
            hit.distance = t;
            hit.point = p;
            hit.normal = best_cl.distance > 0.0f ? (best_cl.on_query - best_cl.on_collider) / best_cl.distance
                                                 : best_cl.exit_normal;
            return hit;
        }
        // No candidate is nearer than best, so the sphere can advance that far in any direction
        // without passing through one. A sphere of radius 1 cast down from y = 5 above the ground
        // steps 4, finds a gap of 0 and reports distance 4.
        t += best;
        if (t > max_distance) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace talvor
