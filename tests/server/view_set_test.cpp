/*
 * Exercises a table that gives each added record a slot and keeps, per slot, a capped ordered list
 * of the other slots it sees. Two tests walk small cases by hand: cutting and erasing, then
 * renumbering after removals. The last drives table and plain vectors through the same random
 * operations and compares them after each one that takes effect. Slots are the shared key, so
 * after a compaction both the records' own slot fields and any slots held outside the table must
 * go through the remap.
 */
#include "server/view_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/text/pcg32.h"

namespace talvor {
namespace {

struct Player {
    int id = 0;
    uint32_t slot = 0;
};
using Table = ViewTable<Player, 3>;
using View = ViewSet<Player, 3>;

std::vector<int> ids(const View& v) {
    std::vector<int> out;
    for (const auto& e : v) out.push_back(e.player->id);
    return out;
}

TEST(ViewTable, KeepsAdmissionOrderThroughErasesAndCutsAtItsCapacity) {
    Table t;
    Player a{1}, b{2}, c{3}, d{4};
    for (Player* p : {&a, &b, &c, &d}) p->slot = t.add(p);
    // Built before anything is assigned, yet the checks below expect it to show each later change:
    // it reads the table through pointers and holds no copy.
    const View view_of_a(&t, &a.slot);

    const Table::Entry next[] = {{d.slot, 40}, {b.slot, 20}, {c.slot, 30}, {a.slot, 10}};
    t.assign(a.slot, next);
    EXPECT_EQ(ids(view_of_a), (std::vector<int>{4, 2, 3}));  // cut at the capacity

    EXPECT_TRUE(t.erase(a.slot, b.slot));
    EXPECT_FALSE(t.erase(a.slot, b.slot));
    EXPECT_EQ(ids(view_of_a), (std::vector<int>{4, 3}));
    // Each entry keeps its own time when the others move up.
    EXPECT_EQ(t.entries(a.slot)[1].sent, 30u);
    // An absent slot yields the view's size as its index, here 2, so callers must compare before
    // using it.
    EXPECT_EQ(t.index_of(a.slot, b.slot), t.size(a.slot));
    EXPECT_TRUE(view_of_a.contains_id(3));
    EXPECT_FALSE(view_of_a.contains_id(2));
}

TEST(ViewTable, CompactionKeepsTheOrderAndRenamesTheSlotsInEveryView) {
    Table t;
    // Sized up front because the table keeps pointers to the elements; growing the vector later
    // would leave them dangling.
    std::vector<Player> players(5);
    for (int i = 0; i < 5; ++i) {
        players[i].id = 10 + i;
        players[i].slot = t.add(&players[i]);
    }
    Player &p0 = players[0], &p1 = players[1], &p2 = players[2], &p3 = players[3], &p4 = players[4];
    const Table::Entry of_p4[] = {{p3.slot, 33}, {p0.slot, 0}};
    const Table::Entry of_p0[] = {{p4.slot, 44}};
    t.assign(p4.slot, of_p4);
    t.assign(p0.slot, of_p0);
    // p1 and p2 leave (nobody saw them).
    t.remove(p1.slot);
    t.remove(p2.slot);

    std::vector<uint32_t> remap;
    t.compact(remap);
    // Indexed by old slot: 0 stays, 1 and 2 are gone, 3 becomes 1 and 4 becomes 2.
    EXPECT_EQ(remap, (std::vector<uint32_t>{0, Table::NONE, Table::NONE, 1, 2}));
    ASSERT_EQ(t.slots(), 3u);
    // The table does not renumber the records' own slot fields here, and the views below read
    // their slot from them, so this comes first.
    for (Player* p : {&p0, &p3, &p4}) p->slot = remap[p->slot];
    EXPECT_EQ(t.record(2), &p4);
    EXPECT_EQ(ids(View(&t, &p4.slot)), (std::vector<int>{13, 10}));
    EXPECT_EQ(ids(View(&t, &p0.slot)), (std::vector<int>{14}));
    EXPECT_EQ(t.entries(p4.slot)[0].sent, 33u);
    EXPECT_TRUE(View(&t, &p3.slot).empty());
    EXPECT_TRUE(View().empty());
}


// Views of every size grown, shrunk, erased from and emptied at random, with slots dropped now
// and then: each view always holds what a plain list per slot holds, however often views have
// moved to the end of the pool or the pool was laid out afresh; and the pool stays within a
// few times the entries in use.
TEST(ViewTable, PackedViewsMatchPlainListsThroughMovesLayoutsAndCompactions) {
    using Big = ViewTable<Player, 8>;
    // A null record marks a vacated slot, which keeps its index until the next compaction.
    struct Model {
        Player* record;
        std::vector<Big::Entry> view;
    };
    Big t;
    // Held by pointer so that addresses given to the table survive growth of this vector.
    std::vector<std::unique_ptr<Player>> records;
    std::vector<Model> model;  // by slot
    Pcg32 rng(7);
    auto check = [&](int step) {
        ASSERT_EQ(t.slots(), model.size()) << step;
        size_t in_use = 0;
        for (uint32_t s = 0; s < model.size(); ++s) {
            ASSERT_EQ(t.record(s), model[s].record) << step;
            ASSERT_EQ(t.size(s), model[s].view.size()) << step << " slot " << s;
            for (size_t i = 0; i < model[s].view.size(); ++i) {
                EXPECT_EQ(t.entries(s)[i].slot, model[s].view[i].slot) << step;
                EXPECT_EQ(t.entries(s)[i].sent, model[s].view[i].sent) << step;
            }
            in_use += model[s].view.size();
        }
        // With 10 slots and 20 entries in use the limit is 60 + 30 + 16 = 106.
        EXPECT_LE(t.pool_size(), 3 * in_use + 3 * model.size() + 2 * Big::capacity()) << step;
    };
    for (int step = 0; step < 4000; ++step) {
        const uint32_t r = rng.next_u32() % 100;
        // The size test also keeps the modulo operations below from dividing by zero, at the start
        // or after a compaction.
        if (r < 8 || model.size() < 4) {
            records.push_back(std::make_unique<Player>());
            model.push_back(Model{records.back().get(), {}});
            records.back()->slot = t.add(records.back().get());
        } else if (r < 80) {
            const uint32_t s = rng.next_u32() % model.size();
            if (!model[s].record) continue;
            // Lengths run from 0 to 9, so a 9 goes one past the capacity of 8.
            std::vector<Big::Entry> next(rng.next_u32() % 10);
            for (auto& e : next) {
                // Steps on to a live slot, wrapping round; this ends because s itself is live. The
                // same slot may be drawn twice.
                uint32_t seen = rng.next_u32() % static_cast<uint32_t>(model.size());
                while (!model[seen].record) seen = (seen + 1) % static_cast<uint32_t>(model.size());
                e = Big::Entry{seen, rng.next_u32()};
            }
            t.assign(s, next);
            if (next.size() > Big::capacity()) next.resize(Big::capacity());
            model[s].view = next;
        } else if (r < 90) {
            const uint32_t s = rng.next_u32() % model.size();
            if (model[s].view.empty()) continue;
            const uint32_t seen = model[s].view[rng.next_u32() % model[s].view.size()].slot;
            ASSERT_TRUE(t.erase(s, seen));
            auto& v = model[s].view;
            // Only the first match goes, as a view can hold duplicates.
            v.erase(std::find_if(v.begin(), v.end(), [&](const Big::Entry& e) { return e.slot == seen; }));
        } else if (r < 97) {
            // A player leaves: out of every view first, as the server does.
            const uint32_t s = rng.next_u32() % model.size();
            if (!model[s].record) continue;
            for (uint32_t o = 0; o < model.size(); ++o) {
                // Repeats until false, to clear duplicates too.
                while (t.erase(o, s)) {
                }
                std::erase_if(model[o].view, [&](const Big::Entry& e) { return e.slot == s; });
            }
            t.remove(s);
            model[s] = Model{nullptr, {}};
        } else {
            std::vector<uint32_t> remap;
            t.compact(remap);
            std::vector<Model> kept;
            for (Model& m : model) {
                if (!m.record) continue;
                // Never maps to NONE, since departing slots were erased from every view first.
                for (auto& e : m.view) e.slot = remap[e.slot];
                kept.push_back(m);
            }
            model = kept;
        }
        check(step);
        // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to be stopped
        // here.
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace talvor
