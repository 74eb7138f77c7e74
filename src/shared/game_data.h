// The fixed catalogue of races, classes and genders that client and server share. The position of
// an entry in its table is the number stored in character records and carried on the wire, so the
// order of the tables never changes. Constants and class-level operations only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/math/color.h"
#include "engine/math/vec.h"

namespace talvor {

class GameData {
public:
    GameData() = delete;

    struct Race {
        std::string_view name;
        std::string_view desc;
        std::string_view trait;
        std::string_view city;
        Vec3f spawn;
        Color color;
    };

    struct ClassInfo {
        std::string_view name;
        std::string_view role;
        std::string_view desc;
        std::string_view short_name;  // "short" in the catalogue
    };

    // A look code unpacked; the fields are the masked numbers, not validated.
    struct Look {
        int race = 0;
        int cls = 0;
        int gender = 0;

        friend bool operator==(const Look&, const Look&) = default;
    };

    static constexpr int RACE_ELVAN = 0;
    static constexpr int RACE_EJDERAN = 1;

    static constexpr int CLASS_MUHAFIZ = 0;
    static constexpr int CLASS_KAHIN = 1;
    static constexpr int CLASS_BUYUCU = 2;
    static constexpr int CLASS_SUIKASTCI = 3;

    static constexpr int GENDER_ERKEK = 0;
    static constexpr int GENDER_KADIN = 1;

    static const std::array<Race, 2> RACES;
    static const std::array<ClassInfo, 4> CLASSES;
    static const std::array<std::string_view, 2> GENDERS;

    static constexpr int race_count() { return 2; }
    static constexpr int class_count() { return 4; }
    static constexpr int gender_count() { return 2; }

    static bool is_valid_race(int64_t race);
    static bool is_valid_class(int64_t cls);
    static bool is_valid_gender(int64_t gender);

    // "?" for a number that names no entry.
    static std::string_view race_name(int64_t race);
    static std::string_view class_name_of(int64_t cls);
    static std::string_view gender_name(int64_t gender);

    // (0, 1, 0) for a number that names no race.
    static Vec3f spawn_point(int64_t race);

    // No masking: callers pass numbers that passed the validators, each of which fits in 4 bits.
    static int pack_look(int race, int cls, int gender);
    static Look unpack_look(int look);
};

}  // namespace talvor
