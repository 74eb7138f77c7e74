// The one fixed string hash: djb2 over the text's code points, as 32-bit unsigned arithmetic.
// It must give the same value in every build, since clients derive avatar shades and the
// automatic login's race and class from it.
#pragma once

#include <cstdint>
#include <string_view>

namespace talvor::text {

uint32_t string_hash(std::string_view utf8);

}  // namespace talvor::text
