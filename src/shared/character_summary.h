// What clients see of one character: the six values of the character summary, copied from
// the character record. Lists of these travel in auth_result and characters_updated.
#pragma once

#include <cstdint>
#include <string>

namespace talvor {

struct CharacterSummary {
    int64_t id = 0;
    std::string name;
    int64_t race = 0;
    int64_t cls = 0;  // "class" in records and on the wire
    int64_t gender = 0;
    int64_t level = 1;

    bool operator==(const CharacterSummary&) const = default;
};

}  // namespace talvor
