#include "server/ordered_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/text/pcg32.h"

namespace talvor {
namespace {

template <class M>
std::vector<int> keys_of(const M& m) {
    std::vector<int> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

TEST(OrderedMap, IteratesInFirstInsertionOrder) {
    OrderedMap<int, std::string> m;
    m.set(30, "a");
    m.set(10, "b");
    m[20] = "c";
    m.set(10, "B");  // assigning keeps the place
    EXPECT_EQ(keys_of(m), (std::vector<int>{30, 10, 20}));
    EXPECT_EQ(*m.find(10), "B");

    m.erase(30);
    m.set(30, "again");  // erased and inserted again: goes last
    EXPECT_EQ(keys_of(m), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(m.size(), 3u);
    EXPECT_FALSE(m.erase(99));
    EXPECT_EQ(m.find(99), nullptr);
}

TEST(OrderedMap, EraseWhileIteratingVisitsTheRest) {
    OrderedMap<int, int> m;
    for (int i = 0; i < 10; ++i) m.set(i, i);
    std::vector<int> seen;
    for (auto& [k, v] : m) {
        seen.push_back(k);
        if (k % 2 == 0) m.erase(k + 1);  // removes entries not yet visited
        m.erase(k);                      // and the current one
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 2, 4, 6, 8}));
    EXPECT_TRUE(m.empty());
}

// Against a reference model through many inserts and erases, so that tombstone compaction
// runs repeatedly and must keep both order and lookup intact.
TEST(OrderedMap, MatchesAReferenceModelThroughCompactions) {
    OrderedMap<int, int> m;
    std::vector<std::pair<int, int>> model;
    Pcg32 rng(7);
    for (int step = 0; step < 20000; ++step) {
        const int key = static_cast<int>(rng.next_u32() % 64);
        auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
        if (rng.next_u32() % 2 == 0) {
            m.set(key, step);
            if (it != model.end()) it->second = step;
            else model.emplace_back(key, step);
        } else {
            EXPECT_EQ(m.erase(key), it != model.end());
            if (it != model.end()) model.erase(it);
        }
        if (step % 97 == 0) {
            std::vector<std::pair<int, int>> got;
            for (const auto& [k, v] : m) got.emplace_back(k, v);
            ASSERT_EQ(got, model) << "step " << step;
            for (const auto& [k, v] : model) ASSERT_EQ(*m.find(k), v);
        }
    }
    EXPECT_EQ(m.keys().size(), model.size());
}

}  // namespace
}  // namespace talvor
