/*
 * Builds the matrix by right-multiplying, so a vertex is scaled first, then tilted about z and x,
 * yawed, and moved last.
 */
#include "engine/render/transform.h"

#include <glm/gtc/matrix_transform.hpp>

namespace talvor {

glm::mat4 Transform::matrix() const {
    glm::mat4 m = glm::translate(glm::mat4(1.0f), position);
    m = glm::rotate(m, yaw, Vec3f{0, 1, 0});
    if (tilt_x != 0.0f) m = glm::rotate(m, tilt_x, Vec3f{1, 0, 0});
    if (tilt_z != 0.0f) m = glm::rotate(m, tilt_z, Vec3f{0, 0, 1});
    return glm::scale(m, scale);
}

}  // namespace talvor
