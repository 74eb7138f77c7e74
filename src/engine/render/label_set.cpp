#include "engine/render/label_set.h"

#include <algorithm>

namespace talvor {

namespace {
constexpr float MIN_W = 0.05f;       // closer than this (or behind) the label is not drawn
constexpr float MARGIN_PX = 200.0f;  // text may stick out of the view by this much
}  // namespace

LabelSet::LabelId LabelSet::add(std::string text, Vec3f position, float r, float g, float b) {
    const LabelId id = _next_id++;
    Label l;
    l.text = std::move(text);
    l.position = position;
    l.r = r, l.g = g, l.b = b;
    _labels.emplace(id, std::move(l));
    return id;
}

void LabelSet::set_text(LabelId id, std::string text) {
    if (auto it = _labels.find(id); it != _labels.end()) it->second.text = std::move(text);
}

void LabelSet::set_position(LabelId id, Vec3f position) {
    if (auto it = _labels.find(id); it != _labels.end()) it->second.position = position;
}

void LabelSet::set_tint(LabelId id, float r, float g, float b, float a) {
    if (auto it = _labels.find(id); it != _labels.end()) {
        it->second.r = r, it->second.g = g, it->second.b = b, it->second.a = a;
    }
}

void LabelSet::set_visible(LabelId id, bool visible) {
    if (auto it = _labels.find(id); it != _labels.end()) it->second.visible = visible;
}

void LabelSet::remove(LabelId id) { _labels.erase(id); }

std::vector<ScreenLabel> LabelSet::project(const Mat4& vp, float width, float height) const {
    std::vector<ScreenLabel> out;
    for (const auto& [id, l] : _labels) {
        if (!l.visible || l.text.empty()) continue;
        float clip[3];
        const float w = vp.transform(l.position, clip);
        if (w < MIN_W) continue;
        const float x = (clip[0] / w * 0.5f + 0.5f) * width;
        const float y = (0.5f - clip[1] / w * 0.5f) * height;
        if (x < -MARGIN_PX || x > width + MARGIN_PX || y < -MARGIN_PX || y > height + MARGIN_PX) continue;
        out.push_back(ScreenLabel{l.text, x, y, l.r, l.g, l.b, l.a, w});
    }
    std::sort(out.begin(), out.end(), [](const ScreenLabel& a, const ScreenLabel& b) {
        return a.depth != b.depth ? a.depth > b.depth : a.text < b.text;
    });
    return out;
}

}  // namespace talvor
