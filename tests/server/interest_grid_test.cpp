/*
 * Checks the two halves of choosing who sees whom: a grid that sorts item numbers into 32 m cells
 * per layer, and the rules that score candidates by distance. A grid is filled with add, made
 * readable by finish and emptied by clear before the next fill; lookups then read one cell or a
 * square window of cells. The order of items is checked as strictly as their presence. The
 * visibility tests use no grid: they feed squared distances to the scoring, and scores to the
 * threshold that caps how many are admitted.
 */
#include "server/interest_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "server/visibility_rules.h"

namespace talvor {
namespace {

// Copies a cell's span into a vector, which can be compared with an expected list. A cell without
// items gives an empty vector.
std::vector<uint32_t> items_of(const InterestGrid& g, CellKey k) {
    auto s = g.cell(k);
    return std::vector<uint32_t>(s.begin(), s.end());
}

// Rounding toward zero would put -0.01 and 0.01 in one cell and make the cells around the origin
// twice as wide. With floor, 200 / 32 = 6.25 gives 6 and -200 / 32 = -6.25 gives -7. The edge
// itself belongs to the higher cell: 32 is in cell 1, -32 in cell -1.
TEST(InterestGrid, CellOfUsesFloorDivision) {
    struct Case {
        float x, z;
        int32_t cx, cz;
    } cases[] = {
        {0.0f, 0.0f, 0, 0},       {31.99f, 31.99f, 0, 0},     {32.0f, 64.0f, 1, 2},
        {-0.01f, -31.99f, -1, -1}, {-32.0f, -32.01f, -1, -2}, {200.0f, -200.0f, 6, -7},
        {-64.0f, -1e-30f, -2, -1}, {-0.0f, 1e-30f, 0, 0},
    };
    for (const Case& c : cases) {
        // The height of 123 must have no influence on the key, and the layer must come through
        // unchanged.
        CellKey k = InterestGrid::cell_of(Vec3f{c.x, 123.0f, c.z}, 5);
        EXPECT_EQ(k.x, c.cx) << c.x;
        EXPECT_EQ(k.z, c.cz) << c.z;
        EXPECT_EQ(k.layer, 5);
    }
}

// Converting a float outside the range of int32_t is undefined in C++, so such values have to be
// limited before the cast. Infinity goes to the end its sign names, and NaN, which has no side, is
// expected at the low end.
TEST(InterestGrid, AbsurdCoordinatesArePinnedNotOverflowed) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    CellKey a = InterestGrid::cell_of(Vec3f{3e38f, 0, -inf}, 1);
    CellKey b = InterestGrid::cell_of(Vec3f{nan, 0, inf}, 1);
    EXPECT_GT(a.x, 1000000);
    EXPECT_LT(a.z, -1000000);
    EXPECT_LT(b.x, -1000000);
    EXPECT_GT(b.z, 1000000);
    // A lookup reach of a few cells around them must stay representable.
    EXPECT_LT(a.x, std::numeric_limits<int32_t>::max() - 8);
    EXPECT_GT(a.z, std::numeric_limits<int32_t>::min() + 8);
}

TEST(InterestGrid, CellsKeepAddOrderAndSeparateLayers) {
    InterestGrid g;
    // Items of three cells are added interleaved, so the grid has to gather 0, 3 and 4 into one
    // cell without changing their order.
    g.add(CellKey{0, 0, 1}, 0);
    g.add(CellKey{-1, 0, 1}, 1);
    g.add(CellKey{0, 0, 2}, 2);  // same spot, other layer
    g.add(CellKey{0, 0, 1}, 3);
    g.add(CellKey{0, 0, 1}, 4);
    g.add(CellKey{-1, 0, 1}, 5);
    g.finish();
    EXPECT_EQ(items_of(g, CellKey{0, 0, 1}), (std::vector<uint32_t>{0, 3, 4}));
    EXPECT_EQ(items_of(g, CellKey{-1, 0, 1}), (std::vector<uint32_t>{1, 5}));
    EXPECT_EQ(items_of(g, CellKey{0, 0, 2}), (std::vector<uint32_t>{2}));
    EXPECT_TRUE(g.cell(CellKey{0, 0, 3}).empty());
    EXPECT_TRUE(g.cell(CellKey{1, 0, 1}).empty());
    // Counts the occupied cells, not the six items, and the failed lookups above must not have
    // added any.
    EXPECT_EQ(g.cell_count(), 3u);
}

TEST(InterestGrid, RebuildForgetsThePreviousTick) {
    InterestGrid g;
    EXPECT_TRUE(g.cell(CellKey{0, 0, 1}).empty());  // never built
    // Gives each item a cell of its own: item 998 lands at x = 998 % 37 = 36 and z = 998 / 37 =
    // 26.
    for (uint32_t i = 0; i < 1000; ++i) g.add(CellKey{int32_t(i % 37), int32_t(i / 37), 1}, i);
    g.finish();
    EXPECT_EQ(g.cell_count(), 1000u);
    EXPECT_EQ(items_of(g, CellKey{36, 26, 1}), (std::vector<uint32_t>{998}));

    // The same grid is used again with a single item in a cell that was occupied before. Neither
    // the old item 998 nor the other 999 cells may show through.
    g.clear();
    g.add(CellKey{36, 26, 1}, 7);
    g.finish();
    EXPECT_EQ(g.cell_count(), 1u);
    EXPECT_EQ(items_of(g, CellKey{36, 26, 1}), (std::vector<uint32_t>{7}));
    EXPECT_TRUE(g.cell(CellKey{0, 0, 1}).empty());
}

// Crowded and scattered keys alike (full blocks of neighbouring cells, negative and pinned
// coordinates, many layers) give the same cells and windows as a plain search over all items.
TEST(InterestGrid, DenseAndScatteredKeysMatchAPlainSearch) {
    // The dense part is an 18 by 18 block in each of three layers, with about a fifth of the cells
    // left out so that lookups also meet holes between neighbours.
    std::vector<CellKey> keys;
    for (int32_t layer = 1; layer <= 3; ++layer)
        for (int32_t x = -9; x < 9; ++x)
            for (int32_t z = -9; z < 9; ++z)
                if ((x * 7 + z * 3 + layer) % 5 != 0) keys.push_back(CellKey{x, z, layer});
    // The scattered part spreads x over -2000 to 2098 and z over -1500 to 1500, in layers 10 to
    // 49, clear of the dense block's layers.
    for (int32_t i = 0; i < 300; ++i) keys.push_back(CellKey{i * 977 % 4099 - 2000, i * 613 % 3001 - 1500, 10 + i % 40});
    keys.push_back(InterestGrid::cell_of(Vec3f{3e38f, 0, -3e38f}, 1));
    keys.push_back(InterestGrid::cell_of(Vec3f{-3e38f, 0, 3e38f}, 1));
    InterestGrid g;
    auto build = [&] {
        g.clear();
        for (uint32_t i = 0; i < keys.size(); ++i) g.add(keys[i], i);
        // Every third key gets a second item, added after all the first ones. Its number is
        // keys.size() + i, so it can't be confused with a first item, and its cell must list i
        // before it.
        for (uint32_t i = 0; i < keys.size(); i += 3) g.add(keys[i], static_cast<uint32_t>(keys.size() + i));
        g.finish();
    };
    // The tables are sized from the build before: one that found a single cell, then this
    // one twice (the first outgrows them and starts over, the second fits at once).
    g.add(CellKey{0, 0, 1}, 0);
    g.finish();
    for (int round = 0; round < 2; ++round) {
        build();

        // The plain search walks the keys in the same two passes as build, so its result has the
        // order in which the grid was filled.
        auto items_at = [&](CellKey k) {
            std::vector<uint32_t> out;
            for (uint32_t i = 0; i < keys.size(); ++i)
                if (keys[i] == k) out.push_back(i);
            for (uint32_t i = 0; i < keys.size(); i += 3)
                if (keys[i] == k) out.push_back(static_cast<uint32_t>(keys.size() + i));
            return out;
        };
        for (const CellKey& k : keys) ASSERT_EQ(items_of(g, k), items_at(k));
        EXPECT_TRUE(g.cell(CellKey{9, 9, 1}).empty());

        // The centres cover the middle of the block, a corner where the window hangs over the
        // edge, a key from the list and a pinned key, whose window must not overflow.
        for (const CellKey center : {CellKey{0, 0, 2}, CellKey{-8, 7, 3}, keys[500], keys.back()}) {
            std::vector<uint32_t> seen, expected;
            g.for_each_near(center, 3, [&](std::span<const uint32_t> items) {
                seen.insert(seen.end(), items.begin(), items.end());
            });
            // With dx outside and dz inside, the expected items come by ascending x and then z.
            // The comparison below includes that order.
            for (int32_t dx = -3; dx <= 3; ++dx)
                for (int32_t dz = -3; dz <= 3; ++dz) {
                    auto v = items_at(CellKey{center.x + dx, center.z + dz, center.layer});
                    expected.insert(expected.end(), v.begin(), v.end());
                }
            EXPECT_EQ(seen, expected) << center.x << "," << center.z << "," << center.layer;
        }
    }
}

// Cells are visited by ascending x, then ascending z, whatever order they were filled in;
// other layers and cells outside the window are not visited.
TEST(InterestGrid, NearbyCellsComeColumnByColumnThenByZ) {
    InterestGrid g;
    const CellKey keys[] = {{1, 2, 1}, {-1, 0, 1}, {1, -3, 1}, {0, 0, 2}, {-1, -2, 1},
                            {1, 0, 1}, {4, 0, 1},  {0, 3, 1},  {1, 4, 1}, {-3, 3, 1}};
    for (uint32_t i = 0; i < std::size(keys); ++i) g.add(keys[i], i);
    g.finish();
    std::vector<uint32_t> seen;
    g.for_each_near(CellKey{0, 0, 1}, 3, [&](std::span<const uint32_t> items) {
        seen.insert(seen.end(), items.begin(), items.end());
    });
    // Column x = -3 gives 9, x = -1 gives 4 then 1, x = 0 gives 7, and x = 1 gives 2, 5, 0 for z =
    // -3, 0, 2. Item 3 is in another layer; 6 and 8 are four cells away, one beyond the reach. The
    // reach itself is included, as 9, 2 and 7 show.
    EXPECT_EQ(seen, (std::vector<uint32_t>{9, 4, 1, 7, 2, 5, 0}));
}

// Two radii keep a player near the edge from flickering: one comes into view up to 60 m and stays
// until beyond 70 m. Both limits are inclusive, and in between the answer depends only on
// was_visible.
TEST(VisibilityRules, EnterAndLeaveRadii) {
    struct Case {
        Vec3f other;
        bool was_visible;
        bool qualifies;
    } cases[] = {
        {{60, 0, 0}, false, true},     // exactly at the enter radius
        {{60.01f, 0, 0}, false, false},
        {{65, 0, 0}, false, false},    // not brought into view...
        {{65, 0, 0}, true, true},      // ...but kept
        {{70, 0, 0}, true, true},
        {{70.01f, 0, 0}, true, false},
        {{59, 20, 0}, false, false},   // height counts: about 62.3 m
        {{0, 0, -59}, false, true},
    };
    for (const Case& c : cases) {
        float score = -1;
        float d2 = visibility::distance_squared(Vec3f{}, c.other);
        EXPECT_EQ(visibility::score_of(d2, c.was_visible, score), c.qualifies)
            << c.other.x << "," << c.other.y << "," << c.other.z << " visible=" << c.was_visible;
    }
}

// A lower score is better. A visible player at 50 m counts as if at 40 m, 2500 * 0.64 = 1600, so
// it beats a newcomer at 45 m (2025) but loses to one at 39 m (1521).
TEST(VisibilityRules, KeptPlayersScoreAtPointEightOfTheirDistance) {
    float kept = 0, near = 0, nearer = 0;
    ASSERT_TRUE(visibility::score_of(50.0f * 50.0f, true, kept));
    ASSERT_TRUE(visibility::score_of(45.0f * 45.0f, false, near));
    ASSERT_TRUE(visibility::score_of(39.0f * 39.0f, false, nearer));
    EXPECT_FLOAT_EQ(kept, 1600.0f);
    EXPECT_LT(kept, near);
    EXPECT_LT(nearer, kept);
}

TEST(VisibilityRules, ThresholdIsTheFortiethSmallestOnlyAboveTheCap) {
    std::vector<float> scratch;
    std::vector<visibility::Candidate> c;
    for (uint32_t i = 0; i < 40; ++i) c.push_back({i, float(100 - i), false});
    // Exactly 40 candidates all fit, so the threshold is infinite and excludes nobody.
    EXPECT_TRUE(std::isinf(visibility::admission_threshold(c, scratch)));

    c.push_back({40, 0.5f, false});  // 41 candidates: scores 61..100 and 0.5
    // In ascending order 0.5 is first and 61 second, which makes 99 the fortieth; only the score
    // of 100 lies above it.
    EXPECT_FLOAT_EQ(visibility::admission_threshold(c, scratch), 99.0f);

    std::vector<visibility::Candidate> ties(45, visibility::Candidate{0, 0.0f, false});
    // With 45 equal scores the threshold equals all of them, so comparing with it can't by itself
    // bring the number down to 40.
    EXPECT_EQ(visibility::admission_threshold(ties, scratch), 0.0f);
}

}  // namespace
}  // namespace talvor
