/*
 * Steps avatars through simulated time without a window and checks what they send, how they move
 * and what they show. A local avatar takes input from the rig's map, moves in its collision world
 * and hands its state to send_state, which the rig records with its own time. A remote one gets
 * samples through push_snapshot and shows them 0.1 s late by the rig's clock. PlayerRig::step
 * moves clock, time and input before the physics step; tests that need an exact time or a delivery
 * in between move the clock themselves. Additional services are set before make(), which builds
 * the avatar from them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <glm/gtc/constants.hpp>

#include "engine/render/renderer.h"
#include "engine/text/pcg32.h"
#include "engine/text/string_hash.h"
#include "screens/player_rig.h"

namespace talvor {
namespace {

using test::PlayerRig;

// Turns report times back into 1-based step numbers. The rig adds 1/60 s before each physics step,
// so a report at 0.05 s belongs to step 3; rounding removes the error that the repeated addition
// builds up.
std::vector<int> report_steps(const PlayerRig& rig) {
    std::vector<int> steps;
    for (const auto& r : rig.reports) steps.push_back(static_cast<int>(std::lround(r.t / PlayerRig::STEP)));
    return steps;
}

// Slots fall on every third step, 20 a second: every_slot(9) is {3, 6, 9}.
std::vector<int> every_slot(int last_step) {
    std::vector<int> v;
    for (int s = 3; s <= last_step; s += 3) v.push_back(s);
    return v;
}

TEST(PlayerSendPolicy, ReportsBySlotsMovementAndIdleTime) {
    struct Case {
        const char* name;
        int steps;
        // Called before each step (1-based).
        std::function<void(PlayerRig&, Player&, int)> before;
        std::vector<int> expected;
    };
    // Without movement the next report comes 60 steps after the last one: 3, 63, 123. A turn made
    // before step 10 waits for the slot at step 12 and restarts that second, so the next is 72
    // instead of 63. In the last case the avatar is lifted to 3 m and is still falling after nine
    // steps, so each slot reports although typing blocks walking.
    const std::vector<Case> cases = {
        {"still: first slot, then once a second", 130, [](PlayerRig&, Player&, int) {}, {3, 63, 123}},
        {"walking: every slot", 30, [](PlayerRig& r, Player&, int) { r.input.press("move_forward"); },
         every_slot(30)},
        {"a turn above 0.01 rad alone", 80,
         [](PlayerRig&, Player& p, int s) { if (s == 10) p.set_model_yaw(0.02f); }, {3, 12, 72}},
        {"a turn of 0.005 rad is no movement", 70,
         [](PlayerRig&, Player& p, int s) { if (s == 10) p.set_model_yaw(0.005f); }, {3, 63}},
        {"typing: still reports while falling", 9,
         [](PlayerRig& r, Player& p, int s) {
             r.typing = true;
             if (s == 1) p.apply_correction({0, 3, 0});
         },
         every_slot(9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new rig, so slots and idle time count from zero.
        PlayerRig rig;
        auto p = rig.make(true);
        for (int s = 1; s <= c.steps; ++s) {
            // The change is made ahead of the step, so what happens at s == 10 is already seen by
            // physics step 10.
            c.before(rig, *p, s);
            rig.step(*p);
        }
        EXPECT_EQ(report_steps(rig), c.expected);
    }
}

TEST(PlayerSendPolicy, ReportCarriesPositionAndModelYaw) {
    PlayerRig rig;
    auto p = rig.make(true, {3, 0, 4}, 0.7);
    // Three steps reach the first slot and no further, hence exactly one report.
    rig.step(*p, 3);
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_NEAR(rig.reports[0].pos.x, 3.0f, 1e-5f);
    EXPECT_NEAR(rig.reports[0].pos.z, 4.0f, 1e-5f);
    EXPECT_NEAR(rig.reports[0].rot, 0.7, 1e-6);
    EXPECT_EQ(p->reports(), 1u);
}

// Strength decides whether the avatar walks, not how fast. The limit itself still counts as rest:
// 0.2 gives 0 m/s, while 0.21 already gives the full 6.
TEST(PlayerLocalPhysics, DeadZoneGivesNothingOrFullSpeed) {
    const struct {
        float strength;
        float speed;
    } cases[] = {{0.1f, 0.0f}, {0.2f, 0.0f}, {0.21f, 6.0f}, {0.5f, 6.0f}, {1.0f, 6.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strength);
        PlayerRig rig;
        auto p = rig.make(true);
        rig.input.press("move_forward", c.strength);
        rig.step(*p, 2);
        const Vec3f v = p->velocity();
        EXPECT_NEAR(std::hypot(v.x, v.z), c.speed, 1e-4f);
        if (c.speed > 0) {
            EXPECT_LT(v.z, 0.0f) << "forward is −z at yaw 0";
        }
    }
}

TEST(PlayerLocalPhysics, TypingBlocksWalkingAndJumpingButNotFalling) {
    PlayerRig rig;
    // Starting 2 m above the ground leaves a fall to observe during the ten steps.
    auto p = rig.make(true, {0, 2, 0});
    rig.typing = true;
    rig.input.press("move_forward");
    rig.input.press("jump");
    rig.step(*p, 10);
    EXPECT_FLOAT_EQ(p->position().x, 0.0f);
    EXPECT_FLOAT_EQ(p->position().z, 0.0f);
    EXPECT_LT(p->position().y, 2.0f);
    EXPECT_LT(p->velocity().y, 0.0f);
}

TEST(PlayerLocalPhysics, JumpsOnlyFromTheFloorAndForgetsAPressInTheAir) {
    PlayerRig rig;
    auto p = rig.make(true);
    // A few steps on the ground first, because a jump needs on_floor() to be true.
    rig.step(*p, 5);
    ASSERT_TRUE(p->on_floor());
    rig.input.press("jump");
    rig.step(*p);
    // The step that jumps ends at the full 5 m/s; gravity starts to take from it in a later step.
    EXPECT_NEAR(p->velocity().y, 5.0f, 1e-4f);
    // The key is released so that the next press is a new one and not the first still held.
    rig.input.release("jump");
    rig.step(*p, 10);
    const float vy = p->velocity().y;
    rig.input.press("jump");  // in the air: nothing
    rig.step(*p);
    // One step of gravity is the whole change, so the press in the air added no upward speed.
    EXPECT_NEAR(p->velocity().y, vy - Player::GRAVITY / 60.0f, 1e-4f);
    rig.step(*p, 120);  // lands, still holding the key: the press is not replayed
    EXPECT_TRUE(p->on_floor());
    EXPECT_LT(p->position().y, 0.01f);
}

TEST(PlayerLocalPhysics, CorrectionStopsAJumpInMidAir) {
    PlayerRig rig;
    auto p = rig.make(true);
    rig.step(*p, 5);
    rig.input.press("jump");
    // Eight steps after the press the avatar is still rising, so the correction has a real upward
    // speed to cancel.
    rig.step(*p, 8);
    ASSERT_GT(p->velocity().y, 1.0f);
    p->apply_correction({1, 0.8f, 2});
    EXPECT_EQ(p->position(), Vec3f(1, 0.8f, 2));
    EXPECT_EQ(p->velocity(), Vec3f(0, 0, 0));
    EXPECT_EQ(p->corrections(), 1u);
    // The jump key is still held here, yet the avatar only falls: a correction in the air neither
    // resumes the jump nor starts another.
    rig.step(*p);
    EXPECT_NEAR(p->velocity().y, -Player::GRAVITY / 60.0f, 1e-4f) << "gravity takes over from rest";
    EXPECT_LT(p->position().y, 0.8f);
}

TEST(PlayerLocalPhysics, WalksRelativeToTheCameraAndTurnsTowardIt) {
    PlayerRig rig;
    auto p = rig.make(true);
    // Camera yaw a quarter turn: forward is now −x.
    p->apply_look({-glm::half_pi<float>() / Player::MOUSE_SENSITIVITY, 0}, Player::MOUSE_SENSITIVITY);
    EXPECT_NEAR(p->pivot_yaw(), glm::half_pi<float>(), 1e-5f);
    rig.input.press("move_forward");
    rig.step(*p);
    // The same key that gives −z at yaw 0 now gives −x, so the direction follows the camera at
    // once while the model is still turning.
    EXPECT_NEAR(p->velocity().x, -6.0f, 1e-4f);
    EXPECT_NEAR(p->velocity().z, 0.0f, 1e-4f);
    // The first step covers a fifth of the quarter turn, about 0.314 of 1.571 rad.
    EXPECT_NEAR(p->model_yaw(), 0.2f * glm::half_pi<float>(), 1e-5f) << "one step of TURN_SPEED";
    rig.step(*p, 60);
    EXPECT_NEAR(p->model_yaw(), glm::half_pi<float>(), 1e-3f);
    rig.input.release("move_forward");
    rig.step(*p);
    EXPECT_EQ(std::hypot(p->velocity().x, p->velocity().z), 0.0f) << "stops at once";
}

// The inputs are far larger than the ranges, so a single call runs into each limit. A positive
// zoom lengthens the arm, and a positive vertical motion lowers the pitch.
TEST(PlayerCamera, ZoomAndPitchStayInTheirRanges) {
    PlayerRig rig;
    auto p = rig.make(true);
    EXPECT_FLOAT_EQ(p->pitch(), -0.35f);
    p->apply_zoom(100);
    EXPECT_FLOAT_EQ(p->arm_length(), Player::ZOOM_MAX);
    p->apply_zoom(-100);
    EXPECT_FLOAT_EQ(p->arm_length(), Player::ZOOM_MIN);
    p->apply_look({0, 1e6f}, Player::MOUSE_SENSITIVITY);
    EXPECT_FLOAT_EQ(p->pitch(), Player::PITCH_MIN);
    p->apply_look({0, -1e6f}, Player::TOUCH_LOOK_SENSITIVITY);
    EXPECT_FLOAT_EQ(p->pitch(), Player::PITCH_MAX);
}

TEST(PlayerCamera, RightButtonCapturesAndWheelZooms) {
    PlayerRig rig;
    std::vector<bool> captures;
    // Each call is recorded, so the lists below also show that capture is switched once per press
    // and once per release, with no repeats.
    rig.services.capture_mouse = [&](bool on) { captures.push_back(on); };
    auto p = rig.make(true);
    InputEvent e;
    e.type = InputEvent::Type::MOUSE_MOTION;
    e.relative = {50, 0};
    EXPECT_FALSE(p->handle_input(e)) << "motion without capture turns nothing";
    InputEvent press;
    press.type = InputEvent::Type::MOUSE_BUTTON;
    press.button = 3;
    press.down = true;
    EXPECT_TRUE(p->handle_input(press));
    EXPECT_TRUE(p->handle_input(e));
    // Moving the mouse to the right lowers the yaw, hence the minus sign.
    EXPECT_NEAR(p->pivot_yaw(), -50 * Player::MOUSE_SENSITIVITY, 1e-6f);
    press.down = false;
    press.gui_captured = true;  // released over a GUI panel: the look still ends
    EXPECT_TRUE(p->handle_input(press));
    EXPECT_EQ(captures, (std::vector<bool>{true, false}));
    press.gui_captured = false;
    press.down = true;
    EXPECT_TRUE(p->handle_input(press));
    // Letting go without a button event must also report false through the callback, or the
    // pointer would stay captured.
    p->release_mouse();  // focus lost
    EXPECT_FALSE(p->mouse_captured());
    EXPECT_EQ(captures, (std::vector<bool>{true, false, true, false}));

    const float length = p->arm_length();
    InputEvent wheel;
    wheel.type = InputEvent::Type::MOUSE_WHEEL;
    wheel.wheel = 1;
    EXPECT_TRUE(p->handle_input(wheel));
    // Wheel up shortens the arm by one step, bringing the camera closer.
    EXPECT_FLOAT_EQ(p->arm_length(), length - Player::ZOOM_STEP);
    wheel.wheel = -1;
    wheel.gui_captured = true;
    EXPECT_FALSE(p->handle_input(wheel)) << "the GUI's own events are not the avatar's";

    // The press is still down and not captured by the GUI, so a local avatar would take it; a
    // remote one refuses it for not being local.
    auto remote = rig.make(false);
    EXPECT_FALSE(remote->handle_input(press));
}

TEST(PlayerCamera, ArmReachesBehindThePivotAndShortensAtAWall) {
    PlayerRig rig;
    auto p = rig.make(true, {0, 0, 0}, 0.0);
    rig.step(*p, 2);
    Camera cam;
    p->place_camera(cam);
    EXPECT_NEAR(cam.target.y, p->position().y + Player::CAMERA_HEIGHT, 1e-5f);
    EXPECT_GT(cam.eye.z, cam.target.z) << "behind an avatar that faces −z";
    EXPECT_NEAR(glm::length(cam.eye - cam.target), Player::START_ARM_LENGTH, 1e-3f);
    // The wall stands behind the avatar, on the +z side where the camera is. No physics step
    // follows, so place_camera has to look at the world anew each time it is called.
    rig.world.add_box({0, 2, 3}, {10, 4, 0.5f});
    p->place_camera(cam);
    EXPECT_LT(glm::length(cam.eye - cam.target), 3.0f);
}

// The radius follows from the speeds: 6 m/s at 0.5 rad/s is 12 m. The measured 900 steps are 15 s
// or 7.5 rad, more than a full turn, so the whole circle is checked.
TEST(PlayerBot, WalksACircleOfTwelveMetresAndReportsEverySlot) {
    PlayerRig rig;
    rig.services.bot_mode = true;
    auto p = rig.make(true, {20, 0, 20});
    // Both keys stay down for the whole run, so a keyboard that still counted would bend the
    // circle or lift the avatar.
    rig.input.press("move_left");  // the keyboard is ignored in bot mode
    rig.input.press("jump");
    rig.step(*p, 2);
    const Vec3f centre{20, 0, 32};  // turning from +x toward +z at 0.5 rad/s
    float worst = 0;
    for (int s = 0; s < 900; ++s) {
        rig.step(*p);
        const Vec3f d = p->position() - centre;
        worst = std::max(worst, std::fabs(std::hypot(d.x, d.z) - 12.0f));
        ASSERT_LT(p->position().y, 0.01f) << "never jumps";
    }
    EXPECT_LT(worst, 0.1f);
    // The two steps before the loop count too: 902 steps hold 300 complete slots.
    EXPECT_EQ(rig.reports.size(), 902u / 3u);
}

// The first argument of pack_look picks build, horns and colour, the second the lower line of the
// label, and the third, when 1, shrinks the model by 0.95: a width of 0.9 becomes 0.855. The class
// value 9 has no name and shows as "?" instead of failing.
TEST(PlayerAppearance, RaceGenderAndNameDecideTheLook) {
    const struct {
        int64_t look;
        bool local;
        Vec3f scale;
        bool horns;
        const char* label;
    } cases[] = {
        {GameData::pack_look(0, 2, 0), false, {0.9f, 1.06f, 0.9f}, false, "Deneme\nBüyücü"},
        {GameData::pack_look(0, 0, 1), false, Vec3f{0.9f, 1.06f, 0.9f} * 0.95f, false, "Deneme\nMuhafız"},
        {GameData::pack_look(1, 3, 1), true, Vec3f{1.08f, 1.0f, 1.08f} * 0.95f, true, "Deneme\nSuikastçı"},
        {GameData::pack_look(1, 9, 0), false, {1.08f, 1.0f, 1.08f}, true, "Deneme\n?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PlayerRig rig;
        auto p = rig.make(c.local, {}, 0, c.look);
        EXPECT_EQ(p->label_text(), c.label);
        EXPECT_NEAR(p->model_scale().x, c.scale.x, 1e-6f);
        EXPECT_NEAR(p->model_scale().y, c.scale.y, 1e-6f);
        EXPECT_EQ(p->has_horns(), c.horns);
        const auto& rc = GameData::RACES[static_cast<size_t>(p->look.race)].color;
        // The hash modulo 100 gives a shade from 0 to 0.99, which darkens the race colour by 15 to
        // almost 40 percent. A remainder of 50 gives 0.15 + 0.125, leaving 72.5 percent of the
        // colour. With a hundred shades two names can share one, so the inequality at the end
        // holds for its pair of names and not in general.
        const float shade = static_cast<float>(text::string_hash("Deneme") % 100u) / 100.0f;
        EXPECT_NEAR(p->body_color().r, rc.r * (1.0f - (0.15f + 0.25f * shade)), 1e-6f);
        if (c.local) {
            EXPECT_EQ(p->label_tint(), Player::LOCAL_LABEL_TINT);
        } else {
            // Other players' labels take the race colour moved 35 percent of the way to white: 0.4
            // becomes 0.61. The local label has one fixed tint whatever the race.
            EXPECT_NEAR(p->label_tint().g, rc.g + (1 - rc.g) * 0.35f, 1e-6f);
        }
    }
    // Another name, another shade, the same on every client.
    EXPECT_NE(Player::shade_of("Aylin"), Player::shade_of("Deneme"));
    EXPECT_EQ(Player::shade_of("Aylin"), Player::shade_of("Aylin"));
}

TEST(PlayerAppearance, HornsLeanOutwardAndForwardAndLeaveWithTheAvatar) {
    PlayerRig rig;
    Renderer renderer;  // plain data without init()
    rig.services.renderer = &renderer;
    rig.services.meshes = {renderer.create_mesh(MeshData::capsule(0.35f, 1.8f)), renderer.create_mesh(MeshData::cone(0.07f, 0.35f))};
    {
        // The block ends the avatar's life while the renderer goes on, so the counts after it show
        // that the destructor took its instances and label away.
        auto p = rig.make(false, {5, 0, 5}, 0.0, GameData::pack_look(1, 0, 0));
        p->frame();
        // One body and two horns.
        EXPECT_EQ(renderer.instances().size(), 3u);
        EXPECT_EQ(renderer.labels().size(), 1u);
        int outward = 0;
        for (const auto& batch : renderer.instances().batches()) {
            if (batch.mesh != rig.services.meshes.horn) continue;
            ASSERT_EQ(batch.gpu.size(), 2u);
            // A point (0, y, 0) on the cone's axis needs only two columns of the matrix: y times
            // elements 4 to 6, the turned and scaled y axis, plus elements 12 to 14, the position.
            for (const auto& g : batch.gpu) {
                // Base and tip of the cone in world coordinates (column-major model matrix).
                auto apply = [&](float y) { return Vec3f{g.model[4] * y + g.model[12], g.model[5] * y + g.model[13], g.model[6] * y + g.model[14]}; };
                // The cone is 0.35 high and centred on its origin, so the base lies at −0.175 and
                // the tip at 0.175.
                const Vec3f base = apply(-0.175f), tip = apply(0.175f);
                EXPECT_LT(tip.z, base.z) << "forward, toward −z";
                EXPECT_GT(tip.y, base.y);
                // Outward: the tip is farther from the avatar's axis than the base.
                EXPECT_GT(std::fabs(tip.x - 5.0f), std::fabs(base.x - 5.0f));
                // Adds 1 for a horn leaning to +x and −1 for the other side; with two horns the
                // sum is 0 only when they lean apart.
                outward += tip.x > 5.0f ? 1 : -1;
                EXPECT_NEAR(apply(0).y, 1.85f, 1e-4f);
                // The offset of 0.16 is widened by the race's scale of 1.08 to about 0.173, while
                // the height scale of 1.0 leaves 1.85 as it is.
                EXPECT_NEAR(std::fabs(apply(0).x - 5.0f), 0.16f * 1.08f, 1e-4f);
            }
        }
        EXPECT_EQ(outward, 0) << "one horn on each side";
    }
    EXPECT_EQ(renderer.instances().size(), 0u);
    EXPECT_EQ(renderer.labels().size(), 0u);
}

TEST(PlayerInterpolation, SingleSampleAndSamplesThatStop) {
    PlayerRig rig;
    // The position and yaw given at setup serve as the first sample, so a remote avatar has
    // something to show before any snapshot arrives.
    auto p = rig.make(false, {1, 2, 3}, 1.0);
    rig.step(*p, 3);
    EXPECT_EQ(p->position(), Vec3f(1, 2, 3));
    EXPECT_FLOAT_EQ(p->model_yaw(), 1.0f);

    for (int i = 1; i <= 3; ++i) {
        rig.step(*p, 3);
        p->push_snapshot({1.0f + 0.3f * static_cast<float>(i), 2, 3}, 1.0);
    }
    // Computed with the same float operations as the third sample, so that the exact comparisons
    // below can hold.
    const Vec3f last{1.0f + 0.3f * 3.0f, 2, 3};
    rig.step(*p, 60);  // no more samples: comes to rest on the last
    EXPECT_EQ(p->position(), last);
    // Samples already passed are dropped, but the last one is kept because the avatar rests on it.
    EXPECT_EQ(p->snapshot_count(), 1u);
    rig.step(*p, 60);
    EXPECT_EQ(p->position(), last);
}

TEST(PlayerInterpolation, YawTakesTheShorterWayThroughZero) {
    PlayerRig rig;
    const float deg = glm::pi<float>() / 180.0f;
    auto p = rig.make(false, {}, 350 * deg);
    rig.clock.advance_ms(100);
    p->push_snapshot({}, 10 * deg);
    // Eight steps carry the shown time from 0 to about 0.13 s, past the second sample at 0.1 s, so
    // the entire swing is covered. The limit also demands that 350° is given as −10°.
    for (int s = 0; s < 8; ++s) {
        rig.step(*p);
        EXPECT_LE(std::fabs(p->model_yaw()), 10 * deg + 1e-5f) << "never swings the long way round";
    }
    // 350° at 0 s, 10° at 0.1 s, shown 0.1 s late: at 0.15 s it is half way, at 0°.
    PlayerRig rig2;
    auto q = rig2.make(false, {}, 350 * deg);
    rig2.clock.advance_ms(100);
    q->push_snapshot({}, 10 * deg);
    // Moving the clock by hand puts it at exactly 0.15 s, which steps of 16667 µs would miss.
    rig2.clock.advance_ms(50);
    q->physics_step(PlayerRig::STEP);
    EXPECT_NEAR(q->model_yaw(), 0.0f, 1e-4f);
}

TEST(PlayerInterpolation, KeepsThirtySamples) {
    PlayerRig rig;
    auto p = rig.make(false);
    // The clock stands still and no physics step drops old samples, so the cap alone limits the
    // count.
    for (int i = 0; i < 40; ++i) p->push_snapshot({static_cast<float>(i), 0, 0}, 0);
    EXPECT_EQ(p->snapshot_count(), Player::MAX_SNAPSHOTS);
}

TEST(PlayerInterpolation, JitteredStreamNeverJumpsAhead) {
    // A player walking at MOVE_SPEED, sampled at 20 Hz, each sample arriving up to ±10 ms off.
    PlayerRig rig;
    auto p = rig.make(false, {0, 0, 0}, 0.0);
    // A fixed seed gives the same arrival times on each run.
    Pcg32 rng(7);
    const double period = 0.05, jitter = 0.01;
    const float step_move = 6.0f * static_cast<float>(period);
    std::vector<double> arrival;
    // Neighbouring arrivals lie 0.03 to 0.07 s apart, so the jitter never swaps two samples.
    for (int i = 1; i <= 60; ++i) arrival.push_back(period * i + rng.uniform(-jitter, jitter));
    size_t next = 0;
    // The fastest the drawn avatar may go: one sample's distance over the shortest arrival gap.
    const float bound = step_move / static_cast<float>(period - 2 * jitter) * static_cast<float>(PlayerRig::STEP);
    float last_x = 0, worst = 0;
    // Four seconds: the last sample arrives by 3.01 s, which leaves ample time to come to rest on
    // it.
    for (int s = 0; s < 240; ++s) {
        rig.clock.advance_us(16667);
        const double now = static_cast<double>(rig.clock.now_us()) / 1e6;
        // Samples are handed over between the clock and the physics step, which rig.step() could
        // not do. The index is raised first, so sample k carries 0.3 · k metres.
        while (next < arrival.size() && arrival[next] <= now) {
            ++next;
            p->push_snapshot({step_move * static_cast<float>(next), 0, 0}, 0);
        }
        p->physics_step(PlayerRig::STEP);
        const float dx = p->position().x - last_x;
        ASSERT_GE(dx, -1e-5f) << "never runs backward";
        worst = std::max(worst, dx);
        last_x = p->position().x;
    }
    // The bound is 0.3 m in 0.03 s, or about 0.167 m a step, against 0.1 m at an even walk.
    // Exceeding it would mean a visible leap.
    EXPECT_LE(worst, bound + 1e-4f);
    EXPECT_FLOAT_EQ(last_x, step_move * 60.0f) << "ends on the last sample";
}

}  // namespace
}  // namespace talvor
