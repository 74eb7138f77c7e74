// The one colour type: linear RGBA components in 0 … 1.
#pragma once

#include <cstdint>

namespace talvor {

struct Color {
    float r = 1, g = 1, b = 1, a = 1;

    // From 0xRRGGBB.
    static constexpr Color rgb(uint32_t hex, float alpha = 1.0f) {
        return {static_cast<float>((hex >> 16) & 0xFF) / 255.0f, static_cast<float>((hex >> 8) & 0xFF) / 255.0f,
                static_cast<float>(hex & 0xFF) / 255.0f, alpha};
    }
    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace talvor
