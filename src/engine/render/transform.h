// Where and how a mesh instance stands: T(position) · Ry(yaw) · Rx(tilt_x) · Rz(tilt_z) · S(scale).
// The two tilts are the local rotation of parts such as horns (Rx(−0.3) · Rz(−0.35)); a part's
// world matrix is the model's matrix times its own.
#pragma once

#include <glm/mat4x4.hpp>

#include "engine/math/vec.h"

namespace talvor {

struct Transform {
    Vec3f position;
    float yaw = 0.0f;
    Vec3f scale{1.0f, 1.0f, 1.0f};
    float tilt_x = 0.0f;
    float tilt_z = 0.0f;

    glm::mat4 matrix() const;
};

}  // namespace talvor
