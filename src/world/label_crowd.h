// Which name labels show in a crowd. Forty labels at full size pile up into one unreadable
// band at the horizon, so labels fade out with distance, only the nearest few are drawn, and
// a label that would cover a nearer one on screen is left out. The local player and the party
// always keep theirs, and so do the nearest few others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/math/vec.h"

namespace talvor {

class LabelCrowd {
public:
    static constexpr float FULL_DISTANCE = 20.0f;  // fully opaque up to here (metres from the camera)
    static constexpr float FADE_DISTANCE = 45.0f;  // gone from here
    static constexpr size_t MAX_SHOWN = 12;        // others beyond the nearest this many are hidden
    static constexpr size_t NEAREST_KEPT = 3;      // these stay at any distance, even where they overlap
    static constexpr float GAP_PX = 2.0f;          // labels closer than this on screen count as overlapping

    struct Entry {
        float distance = 0.0f;
        bool keep = false;     // the local player or a party member
        bool in_view = true;   // in front of the camera and near the screen
        Vec2f anchor;          // pixels: bottom centre of the text
        Vec2f size;            // pixels: the text's box
        float alpha = 1.0f;    // the result
    };

    // Sets every entry's alpha. Reuses its scratch space: no allocation once warmed up.
    void apply(std::vector<Entry>& entries);

    // The box of a label's text in pixels, from its lines and code points (a bold face at
    // font_px averages about 0.6 em a character).
    static Vec2f text_size(const std::string& text, float font_px);

private:
    struct Box {
        float x0, y0, x1, y1;
    };
    static Box _box(const Entry& e);
    bool _overlaps(const Box& b) const;

    std::vector<uint32_t> _order;
    std::vector<Box> _placed;
};

}  // namespace talvor
