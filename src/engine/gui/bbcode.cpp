/*
 * Turns chat markup into styled text runs in a single left-to-right pass, and escapes plain text
 * so that the same parser shows it unchanged. Open tags live in a bold counter and a colour stack,
 * which are independent, so bold and colour may overlap without nesting properly.
 */
#include "engine/gui/bbcode.h"

namespace talvor {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shifts in four bits per digit, so "#ff8000" gives 0xff8000. The output is written only on
// success.
bool parse_color(std::string_view value, uint32_t& out) {
    if (value.size() != 7 || value[0] != '#') return false;
    uint32_t c = 0;
    for (size_t i = 1; i < 7; ++i) {
        const int d = hex_digit(value[i]);
        if (d < 0) return false;
        c = (c << 4) | static_cast<uint32_t>(d);
    }
    out = c;
    return true;
}

}  // namespace

std::vector<TextSpan> parse_bbcode(std::string_view text) {
    std::vector<TextSpan> spans;
    int bold = 0;
    std::vector<uint32_t> colors;

    // Adds text in the current style, extending the last span if the style matches. Uncoloured
    // text uses colour 0, so two uncoloured runs compare equal.
    auto append = [&](std::string_view piece) {
        if (piece.empty()) return;
        const bool b = bold > 0;
        const bool has = !colors.empty();
        const uint32_t c = has ? colors.back() : 0;
        if (!spans.empty() && spans.back().bold == b && spans.back().has_color == has && spans.back().color == c) {
            spans.back().text.append(piece);
            return;
        }
        spans.push_back(TextSpan{std::string(piece), b, has, c});
    };

    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('[', i);
        if (open == std::string_view::npos) {
            append(text.substr(i));
            break;
        }
        append(text.substr(i, open - i));
        const size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) {
            append(text.substr(open));
            break;
        }
        // The tag runs to the first "]", so "[x[b]hi" yields "x[b", which is unknown. Only its "["
        // is consumed, and the next round finds the real "[b]".
        const std::string_view tag = text.substr(open + 1, close - open - 1);
        uint32_t color = 0;
        bool known = true;
        if (tag == "lb") {
            append("[");
        } else if (tag == "b") {
            ++bold;
        } else if (tag == "/b" && bold > 0) {
            --bold;
        } else if (tag.substr(0, 6) == "color=" && parse_color(tag.substr(6), color)) {
            colors.push_back(color);
        } else if (tag == "/color" && !colors.empty()) {
            colors.pop_back();
        } else {
            known = false;
        }
        if (known) {
            i = close + 1;
        } else {
            // Show the "[" and read on right after it: the text inside may hold a real tag.
            append("[");
            i = open + 1;
        }
    }
    return spans;
}

// Escaping "[" is enough, since a "]" without one is plain text: "[b]" becomes "[lb]b]", which
// parses back to "[b]".
std::string escape_bbcode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '[') out += "[lb]";
        else out += c;
    }
    return out;
}

}  // namespace talvor
