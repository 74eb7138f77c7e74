/*
 * Stores labels by id and, on request, turns the visible ones into a sorted list of screen
 * positions. Setters and remove() ignore an unknown id, and project() changes nothing in the set.
 */
#include "engine/render/label_set.h"

#include <algorithm>

namespace talvor {

namespace {
constexpr float MIN_W = 0.05f;       // closer than this (or behind) the label is not drawn
constexpr float MARGIN = 200.0f;  // text may stick out of the view by this much
}  // namespace

LabelSet::LabelId LabelSet::add(std::string text, Vec3f position, Color color) {
    const LabelId id = _next_id++;
    Label l;
    l.text = std::move(text);
    l.position = position;
    l.color = color;
    _labels.emplace(id, std::move(l));
    return id;
}

void LabelSet::set_text(LabelId id, std::string text) {
    if (auto it = _labels.find(id); it != _labels.end()) it->second.text = std::move(text);
}

void LabelSet::set_position(LabelId id, Vec3f position) {
    if (auto it = _labels.find(id); it != _labels.end()) it->second.position = position;
}

void LabelSet::set_tint(LabelId id, Color color) {
    if (auto it = _labels.find(id); it != _labels.end()) it->second.color = color;
}

void LabelSet::set_visible(LabelId id, bool visible) {
    if (auto it = _labels.find(id); it != _labels.end()) it->second.visible = visible;
}

void LabelSet::remove(LabelId id) { _labels.erase(id); }

std::vector<ScreenLabel> LabelSet::project(const glm::mat4& vp, float width, float height) const {
    std::vector<ScreenLabel> out;
    for (const auto& [id, l] : _labels) {
        if (!l.visible || l.text.empty()) continue;
        const glm::vec4 clip = vp * glm::vec4(l.position, 1.0f);
        const float w = clip.w;
        // Testing w first keeps the divisions below away from zero and drops points behind the
        // camera, whose w is negative under a perspective matrix.
        if (w < MIN_W) continue;
        const float x = (clip.x / w * 0.5f + 0.5f) * width;
        // Clip y points up and screen y down, so the sign flips: at height 600, y/w = 1 gives 0
        // and −1 gives 600.
        const float y = (0.5f - clip.y / w * 0.5f) * height;
        if (x < -MARGIN || x > width + MARGIN || y < -MARGIN || y > height + MARGIN) continue;
        out.push_back(ScreenLabel{l.text, x, y, l.color, w});
    }
    // Equal depths fall back to the text, because the map's iteration order is unspecified and
    // could swap labels.
    std::sort(out.begin(), out.end(), [](const ScreenLabel& a, const ScreenLabel& b) {
        return a.depth != b.depth ? a.depth > b.depth : a.text < b.text;
    });
    return out;
}

}  // namespace talvor
