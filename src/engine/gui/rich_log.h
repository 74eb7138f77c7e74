// An append-only BBCode log (the chat) that stays cheap however long it grows: each appended
// paragraph is parsed and laid out once, lines carry their running line number, and drawing
// looks up only the paragraphs inside the visible band. A width change lays everything out
// again, once.
//
//   RichLog log;
//   log.append("[b]Ali[/b]: selam\n");
//   gui::rich_log(log);          // inside a scroll area; follows the bottom
//
// Each append is parsed on its own: a tag opened in one append ends with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/gui/rich_text_layout.h"

namespace talvor {

class RichLog {
public:
    void append(std::string_view bbcode);
    // Everything appended, as BBCode.
    const std::string& text() const { return _text; }
    // Paragraphs ended by "\n" (plus an unfinished last one, if any text follows the last "\n").
    size_t paragraph_count() const;
    const std::vector<TextSpan>& paragraph_spans(size_t i) const { return _paragraphs[i].spans; }

    // Lays out what is new (or everything, when the width changed). wrap_width <= 0 wraps
    // only at "\n".
    void update_layout(float wrap_width, const MeasureText& measure);
    // Lines of the last layout.
    int line_count() const { return _lines; }
    float width() const { return _width_used; }

    struct VisibleRun {
        const PlacedRun* run;
        int line;  // line number in the whole log
    };
    // The runs on lines first_line … last_line (inclusive) of the last layout.
    std::vector<VisibleRun> runs_between(int first_line, int last_line) const;

private:
    struct Paragraph {
        std::vector<TextSpan> spans;
        RichTextLayout layout;
        int first_line = 0;
        bool closed = false;  // ended by "\n"
    };
    int _lines_of(const Paragraph& p) const;

    std::string _text;
    std::vector<Paragraph> _paragraphs;
    size_t _laid_out = 0;  // paragraphs laid out for _wrap_width
    float _wrap_width = -1;
    int _lines = 0;
    float _width_used = 0;
};

namespace gui {
// Draws the log in the current window, only its lines inside the window's clip rectangle.
// With follow_bottom, a log scrolled to its end stays at its end as lines arrive.
void rich_log(RichLog& log, float wrap_width = 0, bool follow_bottom = true);
}  // namespace gui

}  // namespace talvor
