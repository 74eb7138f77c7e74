// Primitive meshes built once on the CPU: interleaved position + normal, triangle indices.
// Every shape is centred on the origin with its height along y, so an instance's position
// is the shape's centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/math/vec.h"

namespace talvor {

struct MeshData {
    std::vector<float> vertices;  // x y z nx ny nz
    std::vector<uint32_t> indices;

    size_t vertex_count() const { return vertices.size() / 6; }
    size_t triangle_count() const { return indices.size() / 3; }
    void add_vertex(Vec3f p, Vec3f n);
    // Smallest and largest coordinate on each axis.
    void bounds(Vec3f& lo, Vec3f& hi) const;

    // A cone is a cylinder with top radius 0.
    static MeshData cylinder(float top_radius, float bottom_radius, float height, int radial_segments = 16,
                             bool caps = true);
    static MeshData cone(float bottom_radius, float height, int radial_segments = 16) {
        return cylinder(0.0f, bottom_radius, height, radial_segments);
    }
    // An ellipsoid when height differs from twice the radius; rings are the latitude lines
    // between the poles.
    static MeshData sphere(float radius, float height, int radial_segments = 16, int rings = 8);
    static MeshData box(Vec3f size);
    // Total height, the two half-spheres included.
    static MeshData capsule(float radius, float height, int radial_segments = 16, int rings = 4);
    // A flat square at y = 0 facing up.
    static MeshData plane(float size);
};

}  // namespace talvor
