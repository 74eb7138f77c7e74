/*
 * Walks UTF-8 by byte offset through one decoder, decode_one, whose 0 for malformed bytes makes
 * each caller choose its own step, as adding 0 would loop forever. Counting, cutting and decoding
 * treat a bad byte as one character and move on by one; validation fails there, and trimming
 * stops.
 */
#include "engine/text/text.h"

#include <utf8proc.h>

namespace talvor::text {

namespace {
// Decodes one code point at s[i]; returns its length in bytes, or 0 when the bytes there are
// not well-formed UTF-8.
size_t decode_one(std::string_view s, size_t i, char32_t& out) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Errors come back negative, and `out` is then left unset, so callers test the length before
    // they read the code point.
    if (n <= 0) return 0;
    out = static_cast<char32_t>(cp);
    return static_cast<size_t>(n);
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        size_t n = decode_one(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

size_t length(std::string_view s) {
    size_t i = 0, count = 0;
    char32_t cp;
    while (i < s.size()) {
        size_t n = decode_one(s, i, cp);
        i += n == 0 ? 1 : n;
        ++count;
    }
    return count;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // never regrows.
    out.reserve(s.size());
    size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        size_t n = decode_one(s, i, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Four bytes hold the longest UTF-8 sequence. A value above U+10FFFF encodes to 0 bytes and so
    // appends nothing.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string from_code_points(const std::vector<char32_t>& cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

bool is_white_space(char32_t cp) {
    if (cp <= 0x20 || cp == 0x7F) return true;
    // U+FEFF, the byte order mark, is trimmed as well, although Unicode does not class it as white
    // space.
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
        return true;
    return cp >= 0x2000 && cp <= 0x200A;
}

std::string trim(std::string_view s) {
    // Work on byte offsets so that the untouched middle is copied as it is.
    size_t begin = 0, end = s.size();
    char32_t cp;
    while (begin < end) {
        size_t n = decode_one(s, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    // Walk backwards over continuation bytes to find the start of the last character.
    while (end > begin) {
        // For "x" plus U+00A0 (bytes 78 C2 A0) start moves from 2 to 1, n is 2, and end becomes 1.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t n = decode_one(s, start, cp);
        // A decoded character that ends short of `end` means stray continuation bytes follow it,
        // as in 61 80: these are kept and trimming stops.
        if (n == 0 || start + n != end || !is_white_space(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string left(std::string_view s, size_t max_chars) {
    size_t i = 0, count = 0;
    char32_t cp;
    while (i < s.size() && count < max_chars) {
        size_t n = decode_one(s, i, cp);
        i += n == 0 ? 1 : n;
        ++count;
    }
    return std::string(s.substr(0, i));
}

std::string lower_key(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {  // the common case, without decoding
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
            ++i;
            continue;
        }
        size_t n = decode_one(s, i, cp);
        if (n == 0) {
            out.push_back(s[i]);  // keep a stray byte as it is; validators refuse such names anyway
            ++i;
            continue;
        }
        // The byte length may change: U+0130 takes two bytes and its "i" one, so offsets into s do
        // not fit the key.
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        i += n;
    }
    return out;
}

}  // namespace talvor::text
