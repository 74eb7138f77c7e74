// The one vector vocabulary of every layer: GLM's types under the game's names. Positions are
// metres with y up; screen positions are pixels with x to the right and y downward.
// GLM_FORCE_CTOR_INIT is set for the whole build, so a default-made vector is zero.
#pragma once

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/geometric.hpp>

namespace talvor {

using Vec2f = glm::vec2;
using Vec3f = glm::vec3;

}  // namespace talvor
