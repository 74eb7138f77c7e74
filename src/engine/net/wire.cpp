/*
 * Builds and checks the fixed-size handshake frame, and validates UTF-8 for the text operations of
 * WireWriter and WireReader. Both checks judge raw bytes without keeping state and answer a
 * malformed input with 0 or false.
 */
#include "engine/net/wire.h"

#include <cstring>

namespace talvor::wire {

std::vector<uint8_t> encode_handshake(int32_t peer_id) {
    // Unsigned, so that the shifts below work on plain bits; id 258 goes out as 02 01 00 00.
    const uint32_t id = static_cast<uint32_t>(peer_id);
    return {CONTROL_KIND,
            'T',
            'L',
            'V',
            HANDSHAKE_VERSION,
            static_cast<uint8_t>(id),
            static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 24)};
}

int32_t decode_handshake(std::span<const uint8_t> f) {
    if (f.size() != HANDSHAKE_SIZE || f[0] != CONTROL_KIND || f[1] != 'T' || f[2] != 'L' || f[3] != 'V' ||
        f[4] != HANDSHAKE_VERSION)
        return 0;
    const uint32_t id = static_cast<uint32_t>(f[5]) | static_cast<uint32_t>(f[6]) << 8 |
                        static_cast<uint32_t>(f[7]) << 16 | static_cast<uint32_t>(f[8]) << 24;
    // 0 is the failure result and 1 is the server, so neither can be assigned; above 0x7FFFFFFF
    // the cast would turn negative.
    if (id < 2 || id > 0x7FFFFFFFu) return 0;
    return static_cast<int32_t>(id);
}

bool valid_utf8(std::span<const uint8_t> s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        // Eight ASCII bytes at a time: most game text is plain letters.
        while (n - i >= 8) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // A set top bit marks a non-ASCII byte somewhere in the word; the code below then
            // steps through it one character at a time.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // C0 and C1 could only encode values below 0x80, so starting at C2 rules out overlong
        // pairs here.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;  // stray continuation byte, overlong lead, or beyond U+10FFFF
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const uint8_t cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // For example ED A0 80 decodes to 0xD800, a surrogate, and E0 80 80 to 0, which is
        // overlong.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;  // overlong, out of range, or a surrogate
        i += len;
    }
    return true;
}

}  // namespace talvor::wire
