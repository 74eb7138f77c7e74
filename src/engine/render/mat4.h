// A column-major 4×4 matrix, laid out as GL expects, and the transforms the renderer uses.
#pragma once

#include <array>
#include <cstddef>

#include "engine/math/vec.h"

namespace talvor {

struct Mat4 {
    std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    float& at(int row, int col) { return m[static_cast<size_t>(col * 4 + row)]; }
    float at(int row, int col) const { return m[static_cast<size_t>(col * 4 + row)]; }

    static Mat4 translation(Vec3f t);
    static Mat4 scaling(Vec3f s);
    static Mat4 rotation_x(float radians);
    static Mat4 rotation_y(float radians);
    static Mat4 rotation_z(float radians);
    static Mat4 perspective(float fov_y_radians, float aspect, float near_plane, float far_plane);
    static Mat4 look_at(Vec3f eye, Vec3f target, Vec3f up);

    Vec3f transform_point(Vec3f p) const;
    // Homogeneous transform; returns w.
    float transform(Vec3f p, float out[3]) const;

    friend Mat4 operator*(const Mat4& a, const Mat4& b);
};

// Where and how a mesh instance stands: T(position) · Ry(yaw) · Rx(tilt_x) · Rz(tilt_z) · S(scale).
// The two tilts are the local rotation of parts such as horns (Rx(−0.3) · Rz(−0.35)).
struct Transform {
    Vec3f position;
    float yaw = 0.0f;
    Vec3f scale{1.0f, 1.0f, 1.0f};
    float tilt_x = 0.0f;
    float tilt_z = 0.0f;

    Mat4 matrix() const;
};

}  // namespace talvor
