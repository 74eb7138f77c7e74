#include "server/visibility_rules.h"

#include <algorithm>
#include <limits>

namespace talvor::visibility {

float admission_threshold(std::span<const Candidate> candidates, std::vector<float>& scratch) {
    constexpr size_t CAP = GameConstants::AOI_MAX_VISIBLE;
    if (candidates.size() <= CAP) return std::numeric_limits<float>::infinity();
    scratch.clear();
    for (const Candidate& c : candidates) scratch.push_back(c.score);
    // Only the value at the cap's index matters, which a partial selection gives exactly.
    std::nth_element(scratch.begin(), scratch.begin() + (CAP - 1), scratch.end());
    return scratch[CAP - 1];
}

}  // namespace talvor::visibility
