// The BBCode the chat log uses: [b]…[/b], [color=#rrggbb]…[/color] and [lb] for a literal
// "[". Tags nest; any other bracketed text, a closing tag with nothing open, or a colour
// that is not #rrggbb shows as plain text. A tag left open lasts to the end of the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvor {

struct TextSpan {
    std::string text;
    bool bold = false;
    bool has_color = false;
    uint32_t color = 0;  // 0xRRGGBB when has_color

    friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// Adjacent runs of the same style are merged; empty runs are dropped.
std::vector<TextSpan> parse_bbcode(std::string_view text);

// Makes a text safe to show literally: every "[" becomes "[lb]".
std::string escape_bbcode(std::string_view text);

}  // namespace talvor
