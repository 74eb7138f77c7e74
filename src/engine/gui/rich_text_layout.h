// Word wrapping of styled text into positioned runs, independent of any font library: the
// caller measures. Lines break at spaces when a word would cross the wrap width, at "\n",
// and inside a word only when the word alone is wider than the line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gui/bbcode.h"

namespace talvor {

struct PlacedRun {
    std::string text;
    bool bold = false;
    bool has_color = false;
    uint32_t color = 0;
    float x = 0;
    int line = 0;
};

struct RichTextLayout {
    std::vector<PlacedRun> runs;
    int lines = 0;  // lines used (an empty text uses none)
    float width = 0;  // widest line
};

using MeasureText = std::function<float(std::string_view text, bool bold)>;

// wrap_width <= 0 wraps only at "\n".
RichTextLayout layout_rich_text(const std::vector<TextSpan>& spans, float wrap_width, const MeasureText& measure);

}  // namespace talvor
