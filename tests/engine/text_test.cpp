/*
 * Checks the text helpers, the string hash and the random generator against fixed expected values.
 * The tests share no state and can run in any order. Many literals hold Turkish letters and
 * symbols directly, so the expectations rely on the source being compiled as UTF-8. The hash and
 * generator tests pin exact numbers, so any change of algorithm shows up as a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/text/pcg32.h"
#include "engine/text/string_hash.h"
#include "engine/text/text.h"

namespace talvor {
namespace {

TEST(Text, ValidityOfUtf8) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    // The last literal is split in two because "b" is a hex digit and would otherwise be read as
    // part of the \xFF escape.
    const std::vector<Case> cases = {
        {"", true},
        {"ğüşöçıİ ★ • · ✓", true},
        {"\xC4", false},              // cut inside a character
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"a\xFF" "b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, LengthsAndCutsCountCharacters) {
    // These seven letters take 14 bytes in UTF-8, so a byte count would fail; likewise left() with
    // 3 must keep 6 bytes.
    EXPECT_EQ(text::length("ğüşöçıİ"), 7u);
    EXPECT_EQ(text::length("★•·✓"), 4u);
    EXPECT_EQ(text::left("ğüşöç", 3), "ğüş");
    EXPECT_EQ(text::left("ab", 5), "ab");
    EXPECT_EQ(text::left("şey", 0), "");
}

TEST(Text, TrimRemovesAsciiAndUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim("  \t merhaba dünya \n"), "merhaba dünya");
    EXPECT_EQ(text::trim("\xC2\xA0" "çay" "\xC2\xA0"), "çay");  // no-break spaces
    EXPECT_EQ(text::trim(" \t\n "), "");
    EXPECT_EQ(text::trim("iç boşluk kalır"), "iç boşluk kalır");
}

TEST(Text, LowerKeyIsOneLocaleFreeMapping) {
    // Both "İ" and "I" become a plain "i", so the two spellings share one key; Turkish casing
    // rules would turn "I" into "ı" instead.
    EXPECT_EQ(text::lower_key("İpek"), "ipek");
    EXPECT_EQ(text::lower_key("IPEK"), "ipek");
    EXPECT_EQ(text::lower_key("ŞÜĞÖÇ"), "şüğöç");
    EXPECT_NE(text::lower_key("ıpek"), text::lower_key("ipek"));  // dotless ı is its own letter
    EXPECT_EQ(text::lower_key("Oyuncu_42"), "oyuncu_42");
}

TEST(StringHash, IsDjb2OverCodePoints) {
    // Computed independently: h = 5381; h = h * 33 + code point, modulo 2^32.
    EXPECT_EQ(text::string_hash(""), 5381u);
    // Traced: 5381 * 33 + 97 = 177670, then 5863208 after "b" and 193485963 after "c".
    EXPECT_EQ(text::string_hash("abc"), 193485963u);
    // "ş" counts once as 351, not as two bytes. The last step gives 6383920259, which wraps to
    // 2088952963.
    EXPECT_EQ(text::string_hash("Ayşe"), 2088952963u);
}

TEST(Pcg32, FixedSeedGivesTheReferenceSequence) {
    // The published PCG32 demo output for seed 42 on stream 54.
    Pcg32 rng(42, 54);
    const uint32_t expected[] = {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu};
    for (uint32_t e : expected) EXPECT_EQ(rng.next_u32(), e);

    // Equal seeds must give equal sequences, and each value must lie in [0, 1), with 1 itself
    // excluded.
    Pcg32 a(1337), b(1337);
    for (int i = 0; i < 100; ++i) {
        const double u = a.next_unit();
        EXPECT_EQ(u, b.next_unit());
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}

}  // namespace
}  // namespace talvor
