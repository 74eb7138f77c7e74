#include "server/view_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvor {
namespace {

struct Player {
    int id = 0;
    uint32_t slot = 0;
};
using Table = ViewTable<Player, uint64_t, 3>;
using View = ViewSet<Player, uint64_t, 3>;

std::vector<int> ids(const View& v) {
    std::vector<int> out;
    for (const auto& e : v) out.push_back(e.player->id);
    return out;
}

TEST(ViewTable, KeepsAdmissionOrderThroughErasesAndCutsAtItsCapacity) {
    Table t;
    Player a{1}, b{2}, c{3}, d{4};
    for (Player* p : {&a, &b, &c, &d}) p->slot = t.add(p);
    const View view_of_a(&t, &a.slot);

    const Table::Entry next[] = {{d.slot, 1, 40}, {b.slot, 2, 20}, {c.slot, 3, 30}, {a.slot, 4, 10}};
    t.assign(a.slot, next);
    EXPECT_EQ(ids(view_of_a), (std::vector<int>{4, 2, 3}));  // cut at the capacity

    EXPECT_TRUE(t.erase(a.slot, b.slot));
    EXPECT_FALSE(t.erase(a.slot, b.slot));
    EXPECT_EQ(ids(view_of_a), (std::vector<int>{4, 3}));
    // Each entry keeps its own pose and time when the others move up.
    EXPECT_EQ(t.entries(a.slot)[1].sent, 30u);
    EXPECT_EQ(t.entries(a.slot)[1].sent_ms, 3u);
    EXPECT_EQ(t.index_of(a.slot, b.slot), t.size(a.slot));
    EXPECT_TRUE(view_of_a.contains_id(3));
    EXPECT_FALSE(view_of_a.contains_id(2));
}

TEST(ViewTable, CompactionKeepsTheOrderAndRenamesTheSlotsInEveryView) {
    Table t;
    std::vector<Player> players(5);
    for (int i = 0; i < 5; ++i) {
        players[i].id = 10 + i;
        players[i].slot = t.add(&players[i]);
    }
    Player &p0 = players[0], &p1 = players[1], &p2 = players[2], &p3 = players[3], &p4 = players[4];
    const Table::Entry of_p4[] = {{p3.slot, 7, 33}, {p0.slot, 8, 0}};
    const Table::Entry of_p0[] = {{p4.slot, 9, 44}};
    t.assign(p4.slot, of_p4);
    t.assign(p0.slot, of_p0);
    // p1 and p2 leave (nobody saw them).
    t.remove(p1.slot);
    t.remove(p2.slot);

    std::vector<uint32_t> remap;
    t.compact(remap);
    EXPECT_EQ(remap, (std::vector<uint32_t>{0, Table::NONE, Table::NONE, 1, 2}));
    ASSERT_EQ(t.slots(), 3u);
    for (Player* p : {&p0, &p3, &p4}) p->slot = remap[p->slot];
    EXPECT_EQ(t.record(2), &p4);
    EXPECT_EQ(ids(View(&t, &p4.slot)), (std::vector<int>{13, 10}));
    EXPECT_EQ(ids(View(&t, &p0.slot)), (std::vector<int>{14}));
    EXPECT_EQ(t.entries(p4.slot)[0].sent, 33u);
    EXPECT_EQ(t.entries(p4.slot)[0].sent_ms, 7u);
    EXPECT_TRUE(View(&t, &p3.slot).empty());
    EXPECT_TRUE(View().empty());
}

}  // namespace
}  // namespace talvor
