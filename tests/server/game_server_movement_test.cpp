// Movement validation: the distance budget, its refill and cap, the slack and the bad reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

// Checks the server's distance check on position reports, first with a table of exact limits and
// then with a long walk. Reports in the table go straight to the handler under a hand-moved clock,
// so position and budget can be read right after each one, while corrections reach the client at
// the next pump. The other tests send reports over the harness's network.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Offsets start from the last accepted position, so a refused report does not shift the base of
// the next one.
struct Report {
    int64_t wait_ms;  // server time since the previous report (or since the start)
    float dx, y, dz;  // dx/dz from the accepted position; y absolute
    double rot;
    bool accepted;
};

struct Case {
    const char* what;
    std::vector<Report> reports;
};

TEST(GameServerMovement, BudgetCases) {
    const float y0 = 10.0f;
    // MOVE_SPEED is 6 m/s, the cap 1.5 times that, 9 m, and the slack 0.25 m. After 2000 ms, 6 +
    // 12 is cut to 9, so 9.25 m just fits. The burst has 9 m, spends 4 and 4, and 1 + 0.25 does
    // not cover the third 4. The diagonal is sqrt(36 + 49) = 9.22 m; the 0.1 m after it fails
    // because the overdraft of 0.22 m is carried on and leaves 0.03 m.
    const Case cases[] = {
        {"at the cap 9.25 m fits", {{2000, 9.25f, y0, 0, 0, true}}},
        {"at the cap 9.26 m does not", {{2000, 9.26f, y0, 0, 0, false}}},
        {"diagonal distance counts", {{2000, 6.0f, y0, 7.0f, 0, true}, {0, 0.1f, y0, 0, 0, false}}},
        {"after entry 6.25 m fits", {{0, 6.25f, y0, 0, 0, true}}},
        {"after entry 6.3 m does not", {{0, 6.3f, y0, 0, 0, false}}},
        {"a burst spends the stored budget", {{1000, 0, y0, 0, 0, true}, {0, 4, y0, 0, 0, true},
                                              {0, 4, y0, 0, 0, true}, {0, 4, y0, 0, 0, false}}},
        {"a correction resets the budget to 6 m",
         {{2000, 9.0f, y0, 0, 0, true}, {0, 0.3f, y0, 0, 0, false}, {0, 6.25f, y0, 0, 0, true}}},
        {"a correction also lowers a full budget", {{2000, 99, y0, 0, 0, false}, {0, 6.3f, y0, 0, 0, false}}},
        {"height is free", {{0, 0, 500.0f, 0, 0, true}, {0, 0, -99.0f, 0, 0, true}}},
        {"y = -100 is the lowest", {{0, 0, -100.0f, 0, 0, true}, {0, 0, -100.01f, 0, 0, false}}},
        {"not finite", {{0, NaN, y0, 0, 0, false}, {0, 0, INF, 0, 0, false}, {0, 0, y0, -INF, 0, false},
                        {0, 0, y0, 0, std::nan(""), false}, {0, 0, y0, 0, INFINITY, false}}},
    };
    ServerHarness h;
    Client& c = h.enter("yuruyen", "Yuruyen");
    auto& p = h.player(c);
    for (const Case& k : cases) {
        // A fresh start, as right after entry: a report refused now leaves the budget at
        // MOVE_SPEED, measured from this moment.
        h.server->place_for_test(c.id(), Vec3f{100.0f, y0, -50.0f}, 0.5);
        h.server->handle_state(c.id(), Vec3f{NaN, y0, 0.0f}, 0.0);
        ASSERT_EQ(p.move_budget, GameConstants::MOVE_SPEED);
        // Delivers and discards the correction that the NaN report caused, which would otherwise
        // count towards this case.
        h.pump();
        c.clear();
        std::vector<Vec3f> corrections;  // each carries the accepted position of its moment
        for (size_t i = 0; i < k.reports.size(); ++i) {
            const Report& r = k.reports[i];
            // Only the clock moves, without a frame: the refill has to come from the time between
            // reports.
            h.clock.advance_ms(r.wait_ms);
            const Vec3f before = p.pos();
            const double rot_before = p.rot_y();
            const Vec3f target{before.x + r.dx, r.y, before.z + r.dz};
            h.server->handle_state(c.id(), target, r.rot);
            if (r.accepted) {
                EXPECT_EQ(p.pos(), target) << k.what << " #" << i;
                EXPECT_EQ(p.rot_y(), r.rot) << k.what << " #" << i;
            } else {
                corrections.push_back(before);
                EXPECT_EQ(p.pos(), before) << k.what << " #" << i;
                EXPECT_EQ(p.rot_y(), rot_before) << k.what << " #" << i;
                // The budget is set to one second of walking after any refusal, also when height
                // or a non-finite number was the cause and no distance was spent.
                EXPECT_EQ(p.move_budget, GameConstants::MOVE_SPEED) << k.what << " #" << i;
            }
        }
        h.pump();
        auto sent = c.all<rpc::CorrectPosition>();
        // Has to be fatal, because the loop below indexes corrections by the size of sent.
        ASSERT_EQ(sent.size(), corrections.size()) << k.what;
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].pos, corrections[i]) << k.what;
    }
    EXPECT_TRUE(h.logged("[Sunucu] Konum düzeltildi: Yuruyen"));
}

// Each 50 ms refills 6 * 0.05 = 0.3 m and each report spends the same, so honest walking must not
// drain the budget. At the end it stands at 9 - 0.3 = 8.7 m, read after the last spend.
TEST(GameServerMovement, WalkingAtFullSpeedTwentyTimesASecondIsNeverCorrected) {
    ServerHarness h;
    Client& c = h.enter("kosan", "Kosan");
    auto& p = h.player(c);
    const double step = GameConstants::MOVE_SPEED * 0.05;
    for (int i = 0; i < 400; ++i) {
        h.clock.advance_ms(50);
        // Walk a circle so that x and z both change.
        const double a = i * 0.01;
        // Starts from the accepted position, so rounding does not add up over 400 steps; cosine
        // and sine keep each step 0.3 m long.
        Vec3f next{static_cast<float>(p.pos().x + step * std::cos(a)), p.pos().y,
                   static_cast<float>(p.pos().z + step * std::sin(a))};
        h.send(c, rpc::SubmitState{next, a});
        h.pump(2);
    }
    h.pump();
    EXPECT_EQ(c.count<rpc::CorrectPosition>(), 0u);
    // Climbed to the cap; each report then spends its 0.3 m.
    EXPECT_NEAR(p.move_budget, GameConstants::MOVE_SPEED * 1.5 - step, 1e-3);
}

TEST(GameServerMovement, ReportsOutsideTheWorldAreDropped) {
    ServerHarness h;
    Client& lobby = h.login("lobide");
    h.send(lobby, rpc::SubmitState{Vec3f{1, 2, 3}, 0.0});
    h.pump();
    // There is no player to correct, so the report gets no answer at all: the login result remains
    // the only call.
    EXPECT_EQ(lobby.count<rpc::CorrectPosition>(), 0u);
    EXPECT_EQ(lobby.names, (std::vector<std::string>{"auth_result"}));
}

}  // namespace
}  // namespace talvor
