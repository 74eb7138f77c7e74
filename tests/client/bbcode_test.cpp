#include <gtest/gtest.h>

#include "engine/gui/bbcode.h"
#include "engine/gui/gui_types.h"
#include "engine/gui/rich_text_layout.h"

namespace talvor {
namespace {

TextSpan plain(const char* t) { return {t, false, false, 0}; }
TextSpan bold(const char* t) { return {t, true, false, 0}; }
TextSpan colored(const char* t, uint32_t c, bool b = false) { return {t, b, true, c}; }

TEST(BBCode, ParsesTheChatTags) {
    struct Case {
        const char* in;
        std::vector<TextSpan> out;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"merhaba dünya", {plain("merhaba dünya")}},
        {"a[b]kalın[/b]c", {plain("a"), bold("kalın"), plain("c")}},
        {"[color=#f0c060]Sistem[/color]\n", {colored("Sistem", 0xf0c060), plain("\n")}},
        // Nesting both ways, and the inner colour ending first.
        {"[b][color=#ff0000]x[/color]y[/b]", {colored("x", 0xff0000, true), bold("y")}},
        {"[color=#112233]a[color=#445566]b[/color]c[/color]", {colored("a", 0x112233), colored("b", 0x445566),
                                                               colored("c", 0x112233)}},
        {"[color=#ABCDEF]x[/color]", {colored("x", 0xabcdef)}},
        // The escape, including text that would otherwise be a tag.
        {"[lb]b]kalın değil", {plain("[b]kalın değil")}},
        {"[lb][lb]", {plain("[[")}},
        // Unknown or malformed tags, stray closers and lone brackets are plain text.
        {"[i]x[/i]", {plain("[i]x[/i]")}},
        {"[/b]x", {plain("[/b]x")}},
        {"[/color]", {plain("[/color]")}},
        {"[color=red]x[/color]", {plain("[color=red]x[/color]")}},
        {"[color=#12345]x", {plain("[color=#12345]x")}},
        {"[color=#1234567]x", {plain("[color=#1234567]x")}},
        {"a [ b", {plain("a [ b")}},
        {"a]b", {plain("a]b")}},
        {"[[b]x[/b]", {plain("["), bold("x")}},
        {"[B]x", {plain("[B]x")}},
        // A tag left open lasts to the end.
        {"[b]sonsuz", {bold("sonsuz")}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_bbcode(c.in), c.out) << c.in;
}

TEST(BBCode, EscapedTextComesBackLiterally) {
    for (const char* text : {"[b]hile[/b]", "a[lb]b", "]][[", "[color=#ff0000]kırmızı", "düz metin"}) {
        const auto spans = parse_bbcode(escape_bbcode(text));
        ASSERT_EQ(spans.size(), 1u) << text;
        EXPECT_EQ(spans[0], plain(text));
    }
    // Inside a system line's colour the escaped text keeps the colour and stays literal.
    const auto spans = parse_bbcode("[color=#f0c060]" + escape_bbcode("[b]x") + "[/color]");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0], colored("[b]x", 0xf0c060));
}

// Every byte is 10 px wide, bold or not: easy to reason about.
float fixed_width(std::string_view t, bool) { return 10.0f * static_cast<float>(t.size()); }

TEST(RichTextLayout, WrapsAtSpacesAndNewlines) {
    const auto spans = parse_bbcode("aaa [b]bbb[/b] ccc\ndd");
    const RichTextLayout l = layout_rich_text(spans, 75.0f, fixed_width);
    // "aaa bbb" is 70 px and fits; " ccc" would cross 75 and moves down without its space.
    ASSERT_EQ(l.lines, 3);
    ASSERT_EQ(l.runs.size(), 4u);
    EXPECT_EQ(l.runs[0].text, "aaa ");
    EXPECT_EQ(l.runs[1].text, "bbb");
    EXPECT_TRUE(l.runs[1].bold);
    EXPECT_FLOAT_EQ(l.runs[1].x, 40.0f);
    EXPECT_EQ(l.runs[2].text, "ccc");
    EXPECT_EQ(l.runs[2].line, 1);
    EXPECT_FLOAT_EQ(l.runs[2].x, 0.0f);
    EXPECT_EQ(l.runs[3].text, "dd");
    EXPECT_EQ(l.runs[3].line, 2);
}

TEST(RichTextLayout, CutsWordsLongerThanALineAndKeepsUtf8Whole) {
    const RichTextLayout l = layout_rich_text(parse_bbcode("abcdefgh"), 30.0f, fixed_width);
    ASSERT_EQ(l.lines, 3);
    EXPECT_EQ(l.runs[0].text, "abc");
    EXPECT_EQ(l.runs[2].text, "gh");
    // "ğ" is two bytes (20 px here): a cut never splits it.
    const RichTextLayout t = layout_rich_text(parse_bbcode("ğğğ"), 30.0f, fixed_width);
    ASSERT_EQ(t.lines, 3);
    for (const PlacedRun& r : t.runs) EXPECT_EQ(r.text, "ğ");
    EXPECT_EQ(layout_rich_text({}, 30.0f, fixed_width).lines, 0);
    // No wrap width: only newlines break.
    EXPECT_EQ(layout_rich_text(parse_bbcode("a b c d e f g"), 0.0f, fixed_width).lines, 1);
}

TEST(TextLimits, CutsByCharactersAndPicksStateColours) {
    EXPECT_EQ(limit_chars("ğüşİabc", 4), "ğüşİ");
    EXPECT_EQ(limit_chars("abc", 0), "abc");
    EXPECT_EQ(limit_chars("abc", 5), "abc");
    EXPECT_EQ(limit_chars("", 3), "");

    EXPECT_EQ(button_state(false, false, false), ButtonState::NORMAL);
    EXPECT_EQ(button_state(true, false, false), ButtonState::PRESSED);
    EXPECT_EQ(button_state(false, true, false), ButtonState::HOVER);
    EXPECT_EQ(button_state(true, true, false), ButtonState::HOVER_PRESSED);
    EXPECT_EQ(button_state(true, true, true), ButtonState::FOCUS);
    const ButtonColors c{Color::rgb(0x010101), Color::rgb(0x020202), Color::rgb(0x030303), Color::rgb(0x040404),
                         Color::rgb(0x050505)};
    EXPECT_EQ(state_color(c, ButtonState::HOVER_PRESSED), Color::rgb(0x040404));
    EXPECT_EQ(state_color(c, ButtonState::FOCUS), Color::rgb(0x050505));
}

}  // namespace
}  // namespace talvor
