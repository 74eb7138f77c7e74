#include "world/label_crowd.h"

#include <algorithm>

namespace talvor {

void LabelCrowd::apply(std::vector<Entry>& entries) {
    _order.clear();
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (entries[i].keep) entries[i].alpha = 1.0f;
        else _order.push_back(i);
    }
    std::sort(_order.begin(), _order.end(), [&](uint32_t a, uint32_t b) {
        return entries[a].distance != entries[b].distance ? entries[a].distance < entries[b].distance : a < b;
    });
    for (size_t rank = 0; rank < _order.size(); ++rank) {
        Entry& e = entries[_order[rank]];
        if (rank < NEAREST_KEPT) e.alpha = 1.0f;
        else if (rank >= MAX_SHOWN || e.distance >= FADE_DISTANCE) e.alpha = 0.0f;
        else if (e.distance <= FULL_DISTANCE) e.alpha = 1.0f;
        else e.alpha = (FADE_DISTANCE - e.distance) / (FADE_DISTANCE - FULL_DISTANCE);
    }
}

}  // namespace talvor
