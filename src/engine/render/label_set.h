// Text labels anchored to 3D points (names over avatars). They are drawn in screen space by
// the GUI; project() gives their positions in the GUI's coordinates (window units, see
// Viewport) and drops those behind the camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>

#include "engine/math/color.h"
#include "engine/math/vec.h"

namespace talvor {

struct ScreenLabel {
    std::string text;
    float x = 0, y = 0;       // window units, the anchor (bottom centre of the text)
    Color color;
    float depth = 0;          // distance along the view, for sorting far to near
};

class LabelSet {
public:
    using LabelId = uint32_t;

    LabelId add(std::string text, Vec3f position, Color color = {});
    void set_text(LabelId id, std::string text);
    void set_position(LabelId id, Vec3f position);
    void set_tint(LabelId id, Color color);
    void set_visible(LabelId id, bool visible);
    void remove(LabelId id);
    size_t size() const { return _labels.size(); }

    // Labels in front of the camera and inside the view (with a margin), far ones first;
    // width and height are the GUI's size (Viewport::width/height), whatever the drawable's.
    std::vector<ScreenLabel> project(const glm::mat4& view_projection, float width, float height) const;

private:
    struct Label {
        std::string text;
        Vec3f position;
        Color color;
        bool visible = true;
    };
    std::unordered_map<LabelId, Label> _labels;
    LabelId _next_id = 1;
};

}  // namespace talvor
