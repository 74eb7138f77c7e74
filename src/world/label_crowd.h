// Which name labels show in a crowd. Forty labels at full size pile up into one unreadable
// band at the horizon, so labels fade out with distance and only the nearest few are drawn;
// the local player and the party always keep theirs, and so do the nearest others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvor {

class LabelCrowd {
public:
    static constexpr float FULL_DISTANCE = 20.0f;  // fully opaque up to here (metres from the camera)
    static constexpr float FADE_DISTANCE = 45.0f;  // gone from here
    static constexpr size_t MAX_SHOWN = 12;        // others beyond the nearest this many are hidden
    static constexpr size_t NEAREST_KEPT = 3;      // these stay opaque at any distance

    struct Entry {
        float distance = 0.0f;
        bool keep = false;  // the local player or a party member
        float alpha = 1.0f; // the result
    };

    // Sets every entry's alpha. Reuses its scratch space: no allocation once warmed up.
    void apply(std::vector<Entry>& entries);

private:
    std::vector<uint32_t> _order;
};

}  // namespace talvor
