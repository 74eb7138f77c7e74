/*
 * Gives each label an alpha by ranking the entries and placing them greedily. apply() sorts
 * indices into _order and walks them, while _placed collects the boxes of the labels shown so far
 * for _overlaps() to test against. The entries keep the caller's order, so results can be matched
 * by index.
 */
#include "world/label_crowd.h"

#include <algorithm>
#include <string>

#include "engine/text/text.h"

namespace talvor {

// The widest line sets the width: "ab\nabcd" at 10 px gives 4 * 0.6 * 10 = 24 by 2 * 10 = 20.
Vec2f LabelCrowd::text_size(const std::string& s, float font_px) {
    size_t lines = 1, widest = 0, current = 0;
    for (char32_t cp : text::code_points(s)) {
        if (cp == U'\n') {
            ++lines;
            current = 0;
            continue;
        }
        widest = std::max(widest, ++current);
    }
    return {static_cast<float>(widest) * 0.6f * font_px, static_cast<float>(lines) * font_px};
}

LabelCrowd::Box LabelCrowd::_box(const Entry& e) {
    const float half = e.size.x * 0.5f + GAP_PX;
    return {e.anchor.x - half, e.anchor.y - e.size.y - GAP_PX, e.anchor.x + half, e.anchor.y + GAP_PX};
}

bool LabelCrowd::_overlaps(const Box& b) const {
    for (const Box& p : _placed)
        if (b.x0 < p.x1 && p.x0 < b.x1 && b.y0 < p.y1 && p.y0 < b.y1) return true;
    return false;
}

void LabelCrowd::apply(std::vector<Entry>& entries) {
    _order.clear();
    _placed.clear();
    for (uint32_t i = 0; i < entries.size(); ++i) _order.push_back(i);
    // Kept labels first, then near to far: a label gives way to every one placed before it.
    std::sort(_order.begin(), _order.end(), [&](uint32_t a, uint32_t b) {
        const Entry &x = entries[a], &y = entries[b];
        if (x.keep != y.keep) return x.keep;
        return x.distance != y.distance ? x.distance < y.distance : a < b;
    });
    size_t rank = 0;
    for (uint32_t i : _order) {
        Entry& e = entries[i];
        if (!e.in_view) {
            e.alpha = 0.0f;
            continue;
        }
        const Box box = _box(e);
        if (e.keep || rank < NEAREST_KEPT) {
            e.alpha = 1.0f;
        } else if (rank >= MAX_SHOWN || e.distance >= FADE_DISTANCE || _overlaps(box)) {
            e.alpha = 0.0f;
        } else if (e.distance <= FULL_DISTANCE) {
            e.alpha = 1.0f;
        } else {
            // Linear fade: at 30 m this is (45 - 30) / (45 - 20) = 0.6.
            e.alpha = (FADE_DISTANCE - e.distance) / (FADE_DISTANCE - FULL_DISTANCE);
        }
        if (e.alpha <= 0.0f) continue;
        // Only shown labels that are not kept use up a rank, so hidden ones leave their place to
        // the next.
        if (!e.keep) ++rank;
        _placed.push_back(box);
    }
}

}  // namespace talvor
