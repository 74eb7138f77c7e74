/*
 * Pins the static tables of races, classes and genders, together with the checks, lookups and
 * packed appearance code built on them. Table positions are treated as fixed: named constants,
 * literal indexes and packed codes must keep meaning the same entry. The tests call GameData
 * directly without an object and share no variables of their own.
 */
#include "shared/game_data.h"

#include <gtest/gtest.h>

namespace talvor {
namespace {

TEST(GameData, TablesKeepTheirOrderAndNames) {
    // Sizes are asserted first, because a fatal failure here ends the test before the indexing
    // below could read past a table.
    ASSERT_EQ(GameData::RACES.size(), 2u);
    ASSERT_EQ(GameData::CLASSES.size(), 4u);
    ASSERT_EQ(GameData::GENDERS.size(), 2u);
    EXPECT_EQ(GameData::RACES[GameData::RACE_ELVAN].name, "Elvan");
    EXPECT_EQ(GameData::RACES[GameData::RACE_EJDERAN].city, "Ejderocağı");
    EXPECT_EQ(GameData::CLASSES[GameData::CLASS_KAHIN].name, "Kâhin");
    EXPECT_EQ(GameData::CLASSES[GameData::CLASS_SUIKASTCI].name, "Suikastçı");
    EXPECT_EQ(GameData::CLASSES[GameData::CLASS_BUYUCU].role, "Uzak menzil büyü");
    EXPECT_EQ(GameData::GENDERS[1], "Kadın");
    EXPECT_EQ(GameData::RACES[1].color, (Color{0.95f, 0.42f, 0.28f, 1.0f}));
    for (const auto& race : GameData::RACES) {
        EXPECT_FALSE(race.desc.empty());
        EXPECT_FALSE(race.trait.empty());
    }
    for (const auto& cls : GameData::CLASSES) {
        EXPECT_FALSE(cls.desc.empty());
        EXPECT_EQ(cls.short_name.size(), 1u);
    }
}

TEST(GameData, ValidatorsAndLookupsOutsideTheTables) {
    struct Case {
        int64_t n;
        bool race, cls, gender;
    };
    // 1LL << 40 has zeros in its low 32 bits, so a validator that narrowed its argument to int
    // would take it for the valid index 0. The values 2, 3 and 4 separate the limits: class
    // accepts up to 3, race and gender only up to 1.
    for (const Case& c : {Case{-1, false, false, false}, Case{0, true, true, true}, Case{1, true, true, true},
                          Case{2, false, true, false}, Case{3, false, true, false}, Case{4, false, false, false},
                          Case{1LL << 40, false, false, false}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(GameData::is_valid_race(c.n), c.race);
        EXPECT_EQ(GameData::is_valid_class(c.n), c.cls);
        EXPECT_EQ(GameData::is_valid_gender(c.n), c.gender);
    }
    EXPECT_EQ(GameData::race_name(2), "?");
    EXPECT_EQ(GameData::race_name(-1), "?");
    EXPECT_EQ(GameData::class_name_of(4), "?");
    EXPECT_EQ(GameData::class_name_of(2), "Büyücü");
    EXPECT_EQ(GameData::spawn_point(5), (Vec3f{0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(GameData::spawn_point(0), (Vec3f{0.0f, 1.0f, -60.0f}));
    EXPECT_EQ(GameData::spawn_point(1), (Vec3f{0.0f, 1.0f, 60.0f}));
}

TEST(GameData, LookCodeRoundTripsEveryCombination) {
    // 289 is 0x121: four bits per field, with class 2 in the middle nibble, giving 256 + 2 * 16 +
    // 1.
    EXPECT_EQ(GameData::pack_look(1, 2, 1), 289);
    EXPECT_EQ(GameData::unpack_look(289), (GameData::Look{1, 2, 1}));
    EXPECT_EQ(GameData::unpack_look(0), (GameData::Look{0, 0, 0}));
    // Bits above the twelfth are ignored on unpacking.
    EXPECT_EQ(GameData::unpack_look(0x7000 | 289), (GameData::Look{1, 2, 1}));
    for (int r = 0; r < GameData::race_count(); ++r)
        for (int c = 0; c < GameData::class_count(); ++c)
            for (int g = 0; g < GameData::gender_count(); ++g) {
                const int look = GameData::pack_look(r, c, g);
                EXPECT_LT(look, 1 << 12);
                EXPECT_EQ(GameData::unpack_look(look), (GameData::Look{r, c, g}));
            }
}

}  // namespace
}  // namespace talvor
