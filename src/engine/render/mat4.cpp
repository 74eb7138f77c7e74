/*
 * Builds 4×4 matrices for column vectors, so in a product the right-hand factor acts first. The
 * builders start from the identity that a new Mat4 holds and overwrite just the cells they need,
 * except perspective(), which clears it first. Cells are reached through at(row, col), which hides
 * the column-major storage.
 */
#include "engine/render/mat4.h"

#include <cmath>

namespace talvor {

Mat4 Mat4::translation(Vec3f t) {
    Mat4 r;
    r.at(0, 3) = t.x;
    r.at(1, 3) = t.y;
    r.at(2, 3) = t.z;
    return r;
}

Mat4 Mat4::scaling(Vec3f s) {
    Mat4 r;
    r.at(0, 0) = s.x;
    r.at(1, 1) = s.y;
    r.at(2, 2) = s.z;
    return r;
}

Mat4 Mat4::rotation_x(float a) {
    Mat4 r;
    const float c = std::cos(a), s = std::sin(a);
    r.at(1, 1) = c;
    r.at(1, 2) = -s;
    r.at(2, 1) = s;
    r.at(2, 2) = c;
    return r;
}

// A positive angle turns +z toward +x: at a = π/2, (0, 0, 1) becomes (1, 0, 0).
Mat4 Mat4::rotation_y(float a) {
    Mat4 r;
    const float c = std::cos(a), s = std::sin(a);
    r.at(0, 0) = c;
    r.at(0, 2) = s;
    r.at(2, 0) = -s;
    r.at(2, 2) = c;
    return r;
}

Mat4 Mat4::rotation_z(float a) {
    Mat4 r;
    const float c = std::cos(a), s = std::sin(a);
    r.at(0, 0) = c;
    r.at(0, 1) = -s;
    r.at(1, 0) = s;
    r.at(1, 1) = c;
    return r;
}

// Needs a non-zero aspect and n different from f, since both end up in a divisor.
Mat4 Mat4::perspective(float fov_y, float aspect, float n, float f) {
    Mat4 r;
    const float t = 1.0f / std::tan(fov_y * 0.5f);
    r.m.fill(0.0f);
    r.at(0, 0) = t / aspect;
    r.at(1, 1) = t;
    // With row 3 giving w = −z, view depth −n maps to −1 and −f to +1 after the division.
    r.at(2, 2) = (f + n) / (n - f);
    r.at(2, 3) = 2.0f * f * n / (n - f);
    r.at(3, 2) = -1.0f;
    return r;
}

Mat4 Mat4::look_at(Vec3f eye, Vec3f target, Vec3f up) {
    auto norm = [](Vec3f v) {
        const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        return l > 0.0f ? Vec3f{v.x / l, v.y / l, v.z / l} : Vec3f{0, 0, -1};
    };
    auto cross = [](Vec3f a, Vec3f b) { return Vec3f{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; };
    auto dot = [](Vec3f a, Vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
    const Vec3f f = norm({target.x - eye.x, target.y - eye.y, target.z - eye.z});
    Vec3f s = cross(f, up);
    if (dot(s, s) < 1e-12f) s = cross(f, Vec3f{0, 0, 1});  // looking straight up or down
    s = norm(s);
    // s and f are unit and perpendicular, so u needs no normalising.
    const Vec3f u = cross(s, f);
    Mat4 r;
    r.at(0, 0) = s.x, r.at(0, 1) = s.y, r.at(0, 2) = s.z, r.at(0, 3) = -dot(s, eye);
    r.at(1, 0) = u.x, r.at(1, 1) = u.y, r.at(1, 2) = u.z, r.at(1, 3) = -dot(u, eye);
    // The view looks down −z, hence the negated forward; the last column moves eye to the origin.
    r.at(2, 0) = -f.x, r.at(2, 1) = -f.y, r.at(2, 2) = -f.z, r.at(2, 3) = dot(f, eye);
    return r;
}

// Ignores the bottom row, so it suits affine matrices, not perspective().
Vec3f Mat4::transform_point(Vec3f p) const {
    return {at(0, 0) * p.x + at(0, 1) * p.y + at(0, 2) * p.z + at(0, 3),
            at(1, 0) * p.x + at(1, 1) * p.y + at(1, 2) * p.z + at(1, 3),
            at(2, 0) * p.x + at(2, 1) * p.y + at(2, 2) * p.z + at(2, 3)};
}

float Mat4::transform(Vec3f p, float out[3]) const {
    for (int r = 0; r < 3; ++r) out[r] = at(r, 0) * p.x + at(r, 1) * p.y + at(r, 2) * p.z + at(r, 3);
    return at(3, 0) * p.x + at(3, 1) * p.y + at(3, 2) * p.z + at(3, 3);
}

Mat4 operator*(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a.at(row, k) * b.at(k, col);
            r.at(row, col) = sum;
        }
    }
    return r;
}

Mat4 Transform::matrix() const {
    Mat4 r = Mat4::translation(position) * Mat4::rotation_y(yaw);
    // A zero tilt is the identity, so its product is skipped.
    if (tilt_x != 0.0f) r = r * Mat4::rotation_x(tilt_x);
    if (tilt_z != 0.0f) r = r * Mat4::rotation_z(tilt_z);
    return r * Mat4::scaling(scale);
}

}  // namespace talvor
