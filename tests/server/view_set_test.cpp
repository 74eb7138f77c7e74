#include "server/view_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvor {
namespace {

struct Player {
    int id = 0;
};
struct Pose {
    int x = 0;
    friend bool operator==(const Pose&, const Pose&) = default;
};
using View = ViewSet<Player, Pose, 3>;

std::vector<int> ids(const View& v) {
    std::vector<int> out;
    for (const auto& e : v) out.push_back(e.player->id);
    return out;
}

TEST(ViewSet, KeepsAdmissionOrderThroughUpdatesAndErasesAndRefusesBeyondItsCapacity) {
    Player a{1}, b{2}, c{3}, d{4};
    View v;
    EXPECT_TRUE(v.set(&a, Pose{10}, 100));
    EXPECT_TRUE(v.set(&b, Pose{20}, 200));
    EXPECT_TRUE(v.set(&c, Pose{30}, 300));
    EXPECT_FALSE(v.set(&d, Pose{40}, 400));
    EXPECT_TRUE(v.set(&b, Pose{21}, 201));  // already there: updated in its place
    EXPECT_EQ(ids(v), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(v[1].sent, Pose{21});

    EXPECT_TRUE(v.erase(&b));
    EXPECT_FALSE(v.erase(&b));
    EXPECT_FALSE(v.erase(&d));
    EXPECT_EQ(ids(v), (std::vector<int>{1, 3}));
    // Each entry keeps its own pose and time when the others move up.
    EXPECT_EQ(v[1].sent, Pose{30});
    EXPECT_EQ(v[1].sent_ms, 300);
    EXPECT_EQ(v.index_of(&c), 1u);
    EXPECT_EQ(v.index_of(&b), v.size());
    EXPECT_TRUE(v.contains_id(3));
    EXPECT_FALSE(v.contains_id(2));

    const View::Entry next[] = {{&d, 1, Pose{4}}, {&a, 2, Pose{5}}, {&b, 3, Pose{6}}, {&c, 4, Pose{7}}};
    v.assign(next);
    EXPECT_EQ(ids(v), (std::vector<int>{4, 1, 2}));  // cut at the capacity
    v.clear();
    EXPECT_TRUE(v.empty());
}

}  // namespace
}  // namespace talvor
