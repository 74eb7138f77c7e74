// A 2D vector for input, screen positions and touch.
#pragma once

#include <cmath>

namespace talvor {

struct Vec2f {
    float x = 0.0f;
    float y = 0.0f;

    float length() const { return std::sqrt(x * x + y * y); }
    friend Vec2f operator+(Vec2f a, Vec2f b) { return {a.x + b.x, a.y + b.y}; }
    friend Vec2f operator-(Vec2f a, Vec2f b) { return {a.x - b.x, a.y - b.y}; }
    friend Vec2f operator*(Vec2f a, float s) { return {a.x * s, a.y * s}; }
    friend bool operator==(const Vec2f&, const Vec2f&) = default;
};

}  // namespace talvor
