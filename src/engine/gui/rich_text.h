// A rich-text label's content: BBCode text whose parse and line layout are kept until the
// text or the width changes, so a long chat log costs little per frame.
#pragma once

#include <string>

#include "engine/gui/rich_text_layout.h"

namespace talvor {

class RichText {
public:
    void set_text(std::string bbcode);
    void append(const std::string& bbcode);
    const std::string& text() const { return _text; }
    const std::vector<TextSpan>& spans() const { return _spans; }

    // Layout for a width, measured by `measure`; recomputed only when something changed.
    const RichTextLayout& layout(float wrap_width, const MeasureText& measure);

private:
    std::string _text;
    std::vector<TextSpan> _spans;
    RichTextLayout _layout;
    float _layout_width = -1;
    bool _dirty = true;
};

}  // namespace talvor
