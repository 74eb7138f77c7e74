// UTF-8 text helpers. Lengths and cuts count characters (Unicode code points), never bytes.
//
// Case mapping: lower_key() is the one locale-free lower-case mapping used wherever names are
// compared (account keys, character names, chat targets). It maps each code point to its
// simple Unicode lower case (utf8proc), so "I" becomes "i" and "İ" (U+0130) becomes "i" as
// well; "ı" (U+0131) stays "ı". Thus "İpek", "Ipek" and "ipek" share one key, while "ıpek"
// is a different name. The result never depends on the system's locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::text {

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Number of code points; invalid bytes count as one character each.
size_t length(std::string_view s);

// Decodes s into code points; invalid bytes become U+FFFD.
std::vector<char32_t> code_points(std::string_view s);
std::string from_code_points(const std::vector<char32_t>& cps);
void append_utf8(std::string& out, char32_t cp);

// Removes white space (ASCII controls and space, and Unicode white space such as U+00A0)
// from both ends.
std::string trim(std::string_view s);
bool is_white_space(char32_t cp);

// The first max_chars characters of s.
std::string left(std::string_view s, size_t max_chars);

std::string lower_key(std::string_view s);

}  // namespace talvor::text
