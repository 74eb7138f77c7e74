/*
 * Parses BBCode as soon as it is set but puts off the layout until layout() is called, keeping one
 * result for the last width asked for.
 */
#include "engine/gui/rich_text.h"

namespace talvor {

void RichText::set_text(std::string bbcode) {
    _text = std::move(bbcode);
    _spans = parse_bbcode(_text);
    _dirty = true;
}

void RichText::append(const std::string& bbcode) { set_text(_text + bbcode); }

const RichTextLayout& RichText::layout(float wrap_width, const MeasureText& measure) {
    if (_dirty || wrap_width != _layout_width) {
        _layout = layout_rich_text(_spans, wrap_width, measure);
        _layout_width = wrap_width;
        _dirty = false;
    }
    return _layout;
}

}  // namespace talvor
