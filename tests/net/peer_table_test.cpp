// The flat peer table against a node-based map under random churn: every lookup agrees, through
// growth, erasures that shift followers back, and keys that collide at home.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "engine/net/peer_table.h"

namespace talvor {
namespace {

// Applies the same random writes, erasures and lookups to the peer table and to a
// std::unordered_map, and requires equal answers and sizes at each step. Three key ranges vary how
// often keys repeat, and each ends with a full walk and a drain to empty.
TEST(PeerTable, AgreesWithAMapThroughChurn) {
    struct Shape {
        const char* what;
        int32_t low, high;  // keys drawn from [low, high]
    };
    const Shape shapes[] = {
        {"random peer ids", 2, 0x7FFFFFFF},
        {"a few keys, much reuse", 1, 64},
        {"counting keys and negatives", -300, 300},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        // The fixed seed repeats the same sequence on each run, so a failing step can be
        // reproduced.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int32_t> key(shape.low, shape.high);
        PeerTable<int64_t> table;
        std::unordered_map<int32_t, int64_t> reference;
        for (int step = 0; step < 200000; ++step) {
            const int32_t k = key(rng);
            // Half the steps write, a quarter erase and a quarter look up.
            switch (rng() % 4) {
                case 0:
                case 1:
                    table[k] = step;
                    reference[k] = step;
                    break;
                case 2: EXPECT_EQ(table.erase(k), reference.erase(k) == 1); break;
                case 3: {
                    const int64_t* found = table.find(k);
                    auto it = reference.find(k);
                    ASSERT_EQ(found != nullptr, it != reference.end()) << k;
                    if (found) { ASSERT_EQ(*found, it->second); }
                    break;
                }
            }
            ASSERT_EQ(table.size(), reference.size());
        }
        size_t seen = 0;
        table.for_each([&](int32_t k, int64_t v) {
            // Counting catches entries the walk skips or repeats, while at() throws on a key the
            // map lacks.
            ++seen;
            EXPECT_EQ(reference.at(k), v);
        });
        EXPECT_EQ(seen, reference.size());
        // Walks the map rather than the table, so the table is not modified during its own
        // iteration.
        for (const auto& [k, v] : reference) EXPECT_TRUE(table.erase(k));
        EXPECT_TRUE(table.empty());
        EXPECT_EQ(table.find(shape.low), nullptr);
    }
}

}  // namespace
}  // namespace talvor
