// Text labels anchored to 3D points (names over avatars). They are drawn in screen space by
// the GUI; project() gives their pixel positions and drops those behind the camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/render/mat4.h"

namespace talvor {

struct ScreenLabel {
    std::string text;
    float x = 0, y = 0;       // pixels, the anchor (bottom centre of the text)
    float r = 1, g = 1, b = 1, a = 1;
    float depth = 0;          // distance along the view, for sorting far to near
};

class LabelSet {
public:
    using LabelId = uint32_t;

    LabelId add(std::string text, Vec3f position, float r = 1, float g = 1, float b = 1);
    void set_text(LabelId id, std::string text);
    void set_position(LabelId id, Vec3f position);
    void set_tint(LabelId id, float r, float g, float b, float a = 1);
    void set_visible(LabelId id, bool visible);
    void remove(LabelId id);
    size_t size() const { return _labels.size(); }

    // Labels in front of the camera and inside the view (with a margin), far ones first.
    std::vector<ScreenLabel> project(const Mat4& view_projection, float width, float height) const;

private:
    struct Label {
        std::string text;
        Vec3f position;
        float r = 1, g = 1, b = 1, a = 1;
        bool visible = true;
    };
    std::unordered_map<LabelId, Label> _labels;
    LabelId _next_id = 1;
};

}  // namespace talvor
