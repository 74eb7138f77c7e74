/*
 * Breaks styled spans into runs with a line number and an x position. Each span is read as words
 * with their leading spaces, measured in the span's face and placed at the pen position, which
 * carries on from one span to the next. Words that do not fit move to a new line, and words wider
 * than a whole line are cut between characters.
 */
#include "engine/gui/rich_text_layout.h"

#include <algorithm>

namespace talvor {

namespace {

// Steps over one character by skipping UTF-8 continuation bytes (10xxxxxx), so the two bytes of
// "ğ" stay together.
size_t utf8_next(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

}  // namespace

RichTextLayout layout_rich_text(const std::vector<TextSpan>& spans, float wrap, const MeasureText& measure) {
    RichTextLayout out;
    int line = 0;
    float x = 0;
    bool any = false;

    auto place = [&](const TextSpan& style, std::string_view piece, float w) {
        // Text of the same style on the same line extends the last run, which keeps its starting
        // x.
        if (!out.runs.empty() && out.runs.back().line == line && out.runs.back().bold == style.bold &&
            out.runs.back().has_color == style.has_color && out.runs.back().color == style.color) {
            out.runs.back().text.append(piece);
        } else {
            out.runs.push_back(PlacedRun{std::string(piece), style.bold, style.has_color, style.color, x, line});
        }
        x += w;
        any = true;
        out.width = std::max(out.width, x);
    };
    auto new_line = [&] {
        ++line;
        x = 0;
        any = true;
    };

    for (const TextSpan& span : spans) {
        std::string_view t = span.text;
        size_t i = 0;
        while (i < t.size()) {
            if (t[i] == '\n') {
                new_line();
                ++i;
                continue;
            }
            // A word with the spaces in front of it.
            size_t word_start = i;
            while (word_start < t.size() && t[word_start] == ' ') ++word_start;
            size_t word_end = word_start;
            while (word_end < t.size() && t[word_end] != ' ' && t[word_end] != '\n') ++word_end;
            const std::string_view spaces = t.substr(i, word_start - i);
            const std::string_view word = t.substr(word_start, word_end - word_start);
            const float space_w = spaces.empty() ? 0.0f : measure(spaces, span.bold);
            const float word_w = word.empty() ? 0.0f : measure(word, span.bold);
            // With wrap 100, x 70, a space of 5 and a word of 30, the sum is 105, so the word
            // starts the next line at 0. With x at 0 no break is made, as it would only leave an
            // empty line.
            if (wrap > 0 && x > 0 && x + space_w + word_w > wrap && !word.empty()) {
                new_line();  // the spaces at the break are dropped
            } else if (!spaces.empty()) {
                place(span, spaces, space_w);
            }
            if (!word.empty()) {
                if (wrap > 0 && word_w > wrap) {
                    // Too long for any line: cut it by characters.
                    size_t a = 0;
                    // Each part takes at least one character, so the loop ends even if a single
                    // one is wider than the wrap. With wrap 100 and characters 30 wide, five
                    // characters from x 0 split into 3 and 2.
                    while (a < word.size()) {
                        size_t b = utf8_next(word, a);
                        while (b < word.size()) {
                            const size_t next = utf8_next(word, b);
                            if (x + measure(word.substr(a, next - a), span.bold) > wrap) break;
                            b = next;
                        }
                        const std::string_view part = word.substr(a, b - a);
                        if (x > 0 && x + measure(part, span.bold) > wrap) new_line();
                        place(span, part, measure(part, span.bold));
                        a = b;
                        // No break after the last part, so the following text continues on its
                        // line.
                        if (a < word.size()) new_line();
                    }
                } else {
                    place(span, word, word_w);
                }
            }
            i = word_end;
        }
    }
    // A final "\n" counts the empty line after it; without any content the count is 0.
    out.lines = any ? line + 1 : 0;
    return out;
}

}  // namespace talvor
