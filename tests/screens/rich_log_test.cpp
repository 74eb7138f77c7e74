// The chat's append-only log: laid out paragraph by paragraph, it must place every run exactly
// where laying out the whole text at once would, and hand out only the lines asked for.
#include <gtest/gtest.h>

#include "engine/gui/rich_log.h"
#include "engine/text/text.h"

namespace talvor {
namespace {

// 8 px per character, 9 in bold: enough to tell styles apart in the widths.
float measure(std::string_view t, bool bold) { return static_cast<float>(text::length(t)) * (bold ? 9.0f : 8.0f); }

struct Line {
    int line;
    float x;
    std::string text;
    bool bold;
    uint32_t color;
    friend bool operator==(const Line&, const Line&) = default;
};

std::vector<Line> from_log(const RichLog& log, int first, int last) {
    std::vector<Line> out;
    for (const auto& v : log.runs_between(first, last))
        out.push_back({v.line, v.run->x, v.run->text, v.run->bold, v.run->has_color ? v.run->color : 0u});
    return out;
}

std::vector<Line> from_whole(const std::string& bbcode, float wrap) {
    std::vector<Line> out;
    for (const PlacedRun& r : layout_rich_text(parse_bbcode(bbcode), wrap, measure).runs)
        out.push_back({r.line, r.x, r.text, r.bold, r.has_color ? r.color : 0u});
    return out;
}

TEST(RichLogTest, IncrementalLayoutMatchesTheWholeTextAndFollowsWidthChanges) {
    RichLog log;
    const char* pieces[] = {
        "[color=#f0c060]Hoş geldin, Ayşe! Komutlar: /who, /katman[/color]\n",
        "[b]Ali[/b]: [lb]b] çok uzun bir satır ki kesinlikle birkaç kez sarılması gerekecek\n",
        "\n",
        "[b]Veli[/b]: birinci\nikinci satır aynı eklemede\n",
        "[color=#ff0000]renk satır sonunu\naşar[/color]\n",
        "yarım satır ",
        "devam ediyor ve bitiyor\n",
        "çokçokçokçokçokçokçokçokçokçokçokçokuzunkelime\n",
    };
    for (const char* p : pieces) {
        log.append(p);
        log.update_layout(160, measure);
        ASSERT_EQ(from_log(log, 0, 1000), from_whole(log.text(), 160)) << p;
    }
    EXPECT_EQ(log.line_count(), layout_rich_text(parse_bbcode(log.text()), 160, measure).lines - 1)
        << "the text's final newline opens no line";
    EXPECT_EQ(log.paragraph_count(), 9u);
    log.update_layout(400, measure);
    EXPECT_EQ(from_log(log, 0, 1000), from_whole(log.text(), 400));
    log.update_layout(0, measure);
    EXPECT_EQ(log.line_count(), 9);
}

TEST(RichLogTest, HandsOutOnlyTheLinesAskedFor) {
    RichLog log;
    for (int i = 0; i < 10000; ++i) log.append("[b]Oyuncu[/b]: satır " + std::to_string(i) + "\n");
    log.update_layout(0, measure);
    ASSERT_EQ(log.line_count(), 10000);
    const std::vector<Line> band = from_log(log, 5000, 5009);
    ASSERT_EQ(band.size(), 20u);  // the bold name and the rest of each line
    EXPECT_EQ(band.front().line, 5000);
    EXPECT_EQ(band[1].text, ": satır 5000");
    EXPECT_EQ(band.back().line, 5009);
    EXPECT_TRUE(from_log(log, 10000, 10010).empty());
    EXPECT_EQ(from_log(log, -5, 0).size(), 2u);
    EXPECT_TRUE(RichLog().runs_between(0, 10).empty());
}

}  // namespace
}  // namespace talvor
