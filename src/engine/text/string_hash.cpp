/*
 * Folds each code point in as hash * 33 + cp, wrapping modulo 2^32; empty text gives 5381.
 */
#include "engine/text/string_hash.h"

#include "engine/text/text.h"

namespace talvor::text {

uint32_t string_hash(std::string_view utf8) {
    uint32_t hash = 5381;
    for (char32_t cp : code_points(utf8)) hash = (hash << 5) + hash + static_cast<uint32_t>(cp);
    return hash;
}

}  // namespace talvor::text
