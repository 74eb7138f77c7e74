/*
 * Keeps the log as paragraphs split at "\n", each with its own spans, layout and first line
 * number. append() changes only the last open paragraph or adds new ones, and lowers `_laid_out`
 * to mark where layout must resume. update_layout() works from there to the end, and
 * runs_between() reads only what has been laid out, so a layout must follow an append before new
 * text shows.
 */
#include "engine/gui/rich_log.h"

#include <algorithm>
#include <cstddef>

namespace talvor {

// Text after an unfinished paragraph continues it: "a" and then "b\n" give one paragraph "ab".
void RichLog::append(std::string_view bbcode) {
    _text.append(bbcode);
    const std::vector<TextSpan> spans = parse_bbcode(bbcode);
    if (_paragraphs.empty() || _paragraphs.back().closed) _paragraphs.emplace_back();
    // The open paragraph changes, so it is laid out again.
    _laid_out = std::min(_laid_out, _paragraphs.size() - 1);
    for (const TextSpan& span : spans) {
        std::string_view rest = span.text;
        while (true) {
            const size_t nl = rest.find('\n');
            const std::string_view piece = rest.substr(0, nl);
            if (!piece.empty()) {
                std::vector<TextSpan>& target = _paragraphs.back().spans;
                // Neighbouring pieces of equal style are joined, so many small appends do not pile
                // up spans.
                if (!target.empty() && target.back().bold == span.bold && target.back().has_color == span.has_color &&
                    target.back().color == span.color) {
                    target.back().text.append(piece);
                } else {
                    target.push_back(TextSpan{std::string(piece), span.bold, span.has_color, span.color});
                }
            }
            if (nl == std::string_view::npos) break;
            // Closing a paragraph also opens an empty one for what follows; paragraph_count() and
            // _lines_of() leave that tail out while it is empty.
            _paragraphs.back().closed = true;
            _paragraphs.emplace_back();
            rest.remove_prefix(nl + 1);
        }
    }
}

size_t RichLog::paragraph_count() const {
    if (!_paragraphs.empty() && !_paragraphs.back().closed && _paragraphs.back().spans.empty())
        return _paragraphs.size() - 1;
    return _paragraphs.size();
}

int RichLog::_lines_of(const Paragraph& p) const {
    // A blank line still takes its line; the unfinished empty tail takes none.
    if (p.layout.lines > 0) return p.layout.lines;
    return p.closed ? 1 : 0;
}

void RichLog::update_layout(float wrap_width, const MeasureText& measure) {
    if (wrap_width != _wrap_width) {
        _wrap_width = wrap_width;
        _laid_out = 0;
        _width_used = 0;
    }
    for (size_t i = _laid_out; i < _paragraphs.size(); ++i) {
        Paragraph& p = _paragraphs[i];
        p.layout = layout_rich_text(p.spans, wrap_width, measure);
        p.first_line = i == 0 ? 0 : _paragraphs[i - 1].first_line + _lines_of(_paragraphs[i - 1]);
        _width_used = std::max(_width_used, p.layout.width);
    }
    _laid_out = _paragraphs.size();
    _lines = _paragraphs.empty() ? 0 : _paragraphs.back().first_line + _lines_of(_paragraphs.back());
}

// The returned runs point into the paragraphs, so use them before the next append() or
// update_layout().
std::vector<RichLog::VisibleRun> RichLog::runs_between(int first_line, int last_line) const {
    std::vector<VisibleRun> out;
    const size_t n = std::min(_laid_out, _paragraphs.size());
    if (n == 0 || last_line < first_line) return out;
    // The last paragraph that starts at or before first_line.
    auto it = std::upper_bound(_paragraphs.begin(), _paragraphs.begin() + static_cast<std::ptrdiff_t>(n), first_line,
                               [](int line, const Paragraph& p) { return line < p.first_line; });
    // upper_bound gives the paragraph after the wanted one, hence the step back; a first_line
    // below 0 starts at paragraph 0.
    size_t i = it == _paragraphs.begin() ? 0 : static_cast<size_t>(it - _paragraphs.begin()) - 1;
    for (; i < n && _paragraphs[i].first_line <= last_line; ++i) {
        const Paragraph& p = _paragraphs[i];
        for (const PlacedRun& run : p.layout.runs) {
            const int line = p.first_line + run.line;
            if (line >= first_line && line <= last_line) out.push_back({&run, line});
        }
    }
    return out;
}

}  // namespace talvor
