// The one seeded pseudo-random generator: PCG32 (XSH RR, 64-bit state), written out here so
// that the same seed gives the same sequence in every build. Uniform draws are formed as
// a + u * (b - a) with u in [0, 1); std:: distributions are avoided because they differ
// between standard libraries.
#pragma once

#include <cstdint>

namespace talvor {

class Pcg32 {
public:
    static constexpr uint64_t DEFAULT_INCREMENT = 1442695040888963407ULL;

    explicit Pcg32(uint64_t seed = 0, uint64_t sequence = DEFAULT_INCREMENT) { reseed(seed, sequence); }

    void reseed(uint64_t seed, uint64_t sequence = DEFAULT_INCREMENT) {
        _state = 0;
        _inc = (sequence << 1u) | 1u;
        next_u32();
        _state += seed;
        next_u32();
    }

    uint32_t next_u32() {
        uint64_t old = _state;
        _state = old * 6364136223846793005ULL + _inc;
        uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
        uint32_t rot = static_cast<uint32_t>(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
    }

    // u in [0, 1) with 32 bits of resolution.
    double next_unit() { return static_cast<double>(next_u32()) * (1.0 / 4294967296.0); }
    double uniform(double a, double b) { return a + next_unit() * (b - a); }
    float uniformf(float a, float b) { return static_cast<float>(uniform(a, b)); }
    // An integer from a to b inclusive (b >= a), without modulo bias.
    int64_t range(int64_t a, int64_t b) {
        uint64_t span = static_cast<uint64_t>(b - a) + 1u;
        if (span == 0 || span > 0xFFFFFFFFull) return a + static_cast<int64_t>(next_u32());
        uint32_t bound = static_cast<uint32_t>(span);
        uint32_t threshold = static_cast<uint32_t>(-bound) % bound;
        for (;;) {
            uint32_t r = next_u32();
            if (r >= threshold) return a + static_cast<int64_t>(r % bound);
        }
    }

private:
    uint64_t _state = 0;
    uint64_t _inc = 0;
};

}  // namespace talvor
