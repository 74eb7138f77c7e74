// A position or vector with 32-bit real components, in metres with y up.
#pragma once

namespace talvor {

struct Vec3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    friend bool operator==(const Vec3f&, const Vec3f&) = default;
};

}  // namespace talvor
