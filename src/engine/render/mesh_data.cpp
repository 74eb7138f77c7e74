/*
 * Generates vertices and triangle indices for the basic shapes. The round shapes lay down segments
 * + 1 vertices per circle, then join neighbouring rows or rim points by index, so the vertex order
 * of the first loop fixes the arithmetic of the second. Triangles wind counter-clockwise seen from
 * outside, which back-face culling relies on. Segment and ring counts that are too small are
 * raised to a workable minimum.
 */
#include "engine/render/mesh_data.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/common.hpp>

namespace talvor {

namespace {
constexpr float TAU = 2.0f * std::numbers::pi_v<float>;

// A collapsed shape (zero radius and height) still gets unit normals.
Vec3f normalized(Vec3f v) { return glm::dot(v, v) > 0.0f ? glm::normalize(v) : Vec3f{0, 1, 0}; }
}  // namespace

// Six floats per vertex in this order; vertex_count() and bounds() depend on that stride.
void MeshData::add_vertex(Vec3f p, Vec3f n) {
    vertices.insert(vertices.end(), {p.x, p.y, p.z, n.x, n.y, n.z});
}

void MeshData::bounds(Vec3f& lo, Vec3f& hi) const {
    // With no vertices these start values remain, leaving lo above hi.
    lo = {1e30f, 1e30f, 1e30f};
    hi = {-1e30f, -1e30f, -1e30f};
    for (size_t i = 0; i + 5 < vertices.size(); i += 6) {
        const Vec3f p{vertices[i], vertices[i + 1], vertices[i + 2]};
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
}

MeshData MeshData::cylinder(float top_radius, float bottom_radius, float height, int segments, bool caps) {
    MeshData m;
    segments = std::max(3, segments);
    const float half = height * 0.5f;
    // Side normals lean by the slope so that cones shade as cones.
    const float slope = height > 0.0f ? (bottom_radius - top_radius) / height : 0.0f;
    // The first and last columns share a position, one at angle 0 and one at 2π, so 16 segments
    // give 17 pairs.
    for (int i = 0; i <= segments; ++i) {
        const float a = TAU * static_cast<float>(i) / static_cast<float>(segments);
        const float c = std::cos(a), s = std::sin(a);
        // The same normal serves both ends of a side line. Bottom radius 1, top 0 and height 2
        // give a slope of 0.5, so the normal tips upward.
        const Vec3f n = normalized({s, slope, c});
        m.add_vertex({s * top_radius, half, c * top_radius}, n);
        m.add_vertex({s * bottom_radius, -half, c * bottom_radius}, n);
    }
    for (uint32_t i = 0; i < static_cast<uint32_t>(segments); ++i) {
        // Even indices are top vertices and odd ones bottom: segment 1 joins 2, 3, 4 and 5.
        const uint32_t t0 = i * 2, b0 = i * 2 + 1, t1 = i * 2 + 2, b1 = i * 2 + 3;
        m.indices.insert(m.indices.end(), {t0, b0, b1, t0, b1, t1});
    }
    if (!caps) return m;
    // Caps get their own rim vertices, because their flat normals differ from the side's.
    auto cap = [&](float y, float r, float ny) {
        if (r <= 0.0f) return;
        const auto centre = static_cast<uint32_t>(m.vertex_count());
        m.add_vertex({0, y, 0}, {0, ny, 0});
        for (int i = 0; i <= segments; ++i) {
            const float a = TAU * static_cast<float>(i) / static_cast<float>(segments);
            m.add_vertex({std::sin(a) * r, y, std::cos(a) * r}, {0, ny, 0});
        }
        for (uint32_t i = 0; i < static_cast<uint32_t>(segments); ++i) {
            // Rim points follow the centre, so point i is at centre + 1 + i. The order turns with
            // ny, so that both caps face outward.
            const uint32_t a = centre + 1 + i, b = centre + 2 + i;
            if (ny > 0) m.indices.insert(m.indices.end(), {centre, a, b});
            else m.indices.insert(m.indices.end(), {centre, b, a});
        }
    };
    cap(half, top_radius, 1.0f);
    cap(-half, bottom_radius, -1.0f);
    return m;
}

MeshData MeshData::sphere(float radius, float height, int segments, int rings) {
    MeshData m;
    segments = std::max(3, segments);
    rings = std::max(1, rings);
    const float half = height * 0.5f;
    // rings counts the circles strictly between the poles, so 8 rings make 9 bands and 10 rows of
    // vertices.
    const int rows = rings + 1;  // bands from pole to pole
    for (int j = 0; j <= rows; ++j) {
        const float v = static_cast<float>(j) / static_cast<float>(rows);
        const float phi = std::numbers::pi_v<float> * v;
        const float y = std::cos(phi);
        const float r = (j == 0 || j == rows) ? 0.0f : std::sin(phi);  // exact poles
        for (int i = 0; i <= segments; ++i) {
            const float a = TAU * static_cast<float>(i) / static_cast<float>(segments);
            const Vec3f p{std::sin(a) * r * radius, y * half, std::cos(a) * r * radius};
            // Ellipsoid normal: the gradient of x²/r² + y²/h² + z²/r².
            const float ir = radius > 0 ? 1.0f / (radius * radius) : 0.0f;
            // Zero here avoids a division by zero for a flat shape; normalized() handles a vector
            // left empty.
            const float ih = half > 0 ? 1.0f / (half * half) : 0.0f;
            m.add_vertex(p, normalized({p.x * ir, p.y * ih, p.z * ir}));
        }
    }
    const auto stride = static_cast<uint32_t>(segments + 1);
    for (uint32_t j = 0; j < static_cast<uint32_t>(rows); ++j) {
        for (uint32_t i = 0; i < static_cast<uint32_t>(segments); ++i) {
            const uint32_t a = j * stride + i, b = a + stride, c = b + 1, d = a + 1;
            // a and d lie on the upper row, b and c below them. At the poles one of the two
            // triangles has no area.
            m.indices.insert(m.indices.end(), {a, b, c, a, c, d});
        }
    }
    return m;
}

MeshData MeshData::box(Vec3f size) {
    MeshData m;
    const Vec3f h = size * 0.5f;
    // Each face: normal, and two edge directions spanning it (counter-clockwise from outside).
    const Vec3f faces[6][3] = {
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
    };
    for (const auto& f : faces) {
        const Vec3f n = f[0], u = f[1], v = f[2];
        const auto base = static_cast<uint32_t>(m.vertex_count());
        for (int k = 0; k < 4; ++k) {
            // Corners run (−,−), (+,−), (+,+), (−,+) along u and v; as u × v = n, this is
            // counter-clockwise.
            const float su = (k == 1 || k == 2) ? 1.0f : -1.0f;
            const float sv = (k >= 2) ? 1.0f : -1.0f;
            // The factor h is applied per axis, so one unit cube serves any size.
            m.add_vertex((n + u * su + v * sv) * h, n);
        }
        m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    }
    return m;
}

MeshData MeshData::capsule(float radius, float height, int segments, int rings) {
    MeshData m;
    segments = std::max(3, segments);
    rings = std::max(1, rings);
    // A height under twice the radius gives 0 and the result is a sphere of that radius: radius
    // 0.5 with height 0.6 comes out 1.0 tall.
    const float mid = std::max(0.0f, height * 0.5f - radius);  // half the straight part
    // Latitude rows: the top half-sphere, then the bottom one; the straight part joins them.
    std::vector<std::pair<float, float>> rows;  // (polar angle, y offset)
    // The equator appears twice, once per half, at offsets mid and −mid; the band between the two
    // rows is the straight side.
    for (int j = 0; j <= rings; ++j) rows.emplace_back(std::numbers::pi_v<float> * 0.5f * j / rings, mid);
    for (int j = 0; j <= rings; ++j)
        rows.emplace_back(std::numbers::pi_v<float> * (0.5f + 0.5f * static_cast<float>(j) / rings), -mid);
    for (const auto& [phi, offset] : rows) {
        const float y = std::cos(phi);
        const float r = std::abs(std::sin(phi)) < 1e-6f ? 0.0f : std::sin(phi);  // exact poles
        for (int i = 0; i <= segments; ++i) {
            const float a = TAU * static_cast<float>(i) / static_cast<float>(segments);
            const Vec3f n{std::sin(a) * r, y, std::cos(a) * r};
            m.add_vertex(n * radius + Vec3f{0, offset, 0}, n);
        }
    }
    const auto stride = static_cast<uint32_t>(segments + 1);
    for (uint32_t j = 0; j + 1 < rows.size(); ++j) {
        for (uint32_t i = 0; i < static_cast<uint32_t>(segments); ++i) {
            const uint32_t a = j * stride + i, b = a + stride, c = b + 1, d = a + 1;
            m.indices.insert(m.indices.end(), {a, b, c, a, c, d});
        }
    }
    return m;
}

MeshData MeshData::plane(float size) {
    MeshData m;
    const float h = size * 0.5f;
    m.add_vertex({-h, 0, -h}, {0, 1, 0});
    m.add_vertex({-h, 0, h}, {0, 1, 0});
    m.add_vertex({h, 0, h}, {0, 1, 0});
    m.add_vertex({h, 0, -h}, {0, 1, 0});
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

}  // namespace talvor
