#include <gtest/gtest.h>

#include <cmath>

#include "engine/physics/collision_world.h"
#include "engine/physics/kinematic_body.h"
#include "engine/physics/spring_arm.h"

namespace talvor {
namespace {

constexpr float STEP = 1.0f / 60.0f;
constexpr float GRAVITY = 9.8f;
constexpr float WORLD_SIZE = 400.0f;

// The world's shapes: the ground, the four boundary walls, a tree trunk and a rock of scale s.
struct Field {
    CollisionWorld world;
    Field() {
        world.add_ground(500.0f);
        const float h = WORLD_SIZE / 2;
        world.add_box({0, 5, -h}, {WORLD_SIZE, 10, 1});
        world.add_box({0, 5, h}, {WORLD_SIZE, 10, 1});
        world.add_box({-h, 5, 0}, {1, 10, WORLD_SIZE});
        world.add_box({h, 5, 0}, {1, 10, WORLD_SIZE});
    }
    CollisionWorld::BodyId tree(float x, float z, float s) { return world.add_cylinder({x, s, z}, 0.32f * s, 2.0f * s); }
    CollisionWorld::BodyId rock(float x, float z, float s) {
        return world.add_cylinder({x, 0.3f * s, z}, s, 1.2f * s);
    }
};

KinematicBody body_at(Vec3f p) {
    KinematicBody b;
    b.position = p;
    b.radius = 0.35f;
    b.height = 1.8f;
    return b;
}

// One physics step as an avatar does it: gravity off the floor, then the move.
void step(KinematicBody& b, const CollisionWorld& w, float vx, float vz) {
    if (!b.on_floor) b.velocity.y -= GRAVITY * STEP;
    b.velocity.x = vx;
    b.velocity.z = vz;
    b.move_and_slide(w, STEP);
}

TEST(Collision, LandsOnTheGroundAndStaysOnIt) {
    Field f;
    KinematicBody b = body_at({0, 3, 0});
    for (int i = 0; i < 120; ++i) step(b, f.world, 0, 0);
    EXPECT_TRUE(b.on_floor);
    EXPECT_NEAR(b.position.y, 0.0f, 1e-3f);
    EXPECT_FLOAT_EQ(b.velocity.y, 0.0f);
    // Standing still without gravity (the caller skips it on the floor) keeps the floor.
    for (int i = 0; i < 30; ++i) {
        step(b, f.world, 0, 0);
        ASSERT_TRUE(b.on_floor) << i;
    }
    // A jump leaves the floor and comes back.
    b.velocity.y = 5.0f;
    step(b, f.world, 0, 0);
    EXPECT_FALSE(b.on_floor);
    EXPECT_GT(b.position.y, 0.05f);
    int steps = 0;
    while (!b.on_floor && steps < 200) step(b, f.world, 0, 0), ++steps;
    EXPECT_TRUE(b.on_floor);
    EXPECT_NEAR(steps, 61, 3);  // 2 × 5 / 9.8 s
}

TEST(Collision, LandsOnARockTopAndWalksOffIt) {
    Field f;
    f.rock(0, 0, 1.0f);  // top at 0.9 m
    KinematicBody b = body_at({0.2f, 3, 0});
    for (int i = 0; i < 120; ++i) step(b, f.world, 0, 0);
    EXPECT_TRUE(b.on_floor);
    EXPECT_NEAR(b.position.y, 0.9f, 1e-3f);
    // Walking off the edge: falls to the ground.
    for (int i = 0; i < 120; ++i) step(b, f.world, 6.0f, 0);
    EXPECT_TRUE(b.on_floor);
    EXPECT_NEAR(b.position.y, 0.0f, 1e-3f);
    EXPECT_GT(b.position.x, 1.35f);
}

TEST(Collision, SlidesAlongAWallAndStopsAtTheBoundary) {
    Field f;
    // Walking diagonally into the north wall (z = −200, 1 m thick): z stops, x goes on.
    KinematicBody b = body_at({0, 0, -195});
    for (int i = 0; i < 10; ++i) step(b, f.world, 0, 0);
    for (int i = 0; i < 120; ++i) step(b, f.world, 4.24f, -4.24f);
    EXPECT_NEAR(b.position.z, -199.5f + 0.35f, 2e-3f);
    EXPECT_GT(b.position.x, 7.5f);  // ~8.5 m along the wall
    EXPECT_TRUE(b.on_floor);
    EXPECT_TRUE(b.on_wall);

    // Straight into a corner at full speed for a long time: never leaves the square.
    KinematicBody c = body_at({195, 0, 195});
    for (int i = 0; i < 600; ++i) step(c, f.world, 10.0f, 10.0f);
    EXPECT_LE(c.position.x, 199.5f - 0.35f + 1e-3f);
    EXPECT_LE(c.position.z, 199.5f - 0.35f + 1e-3f);
}

TEST(Collision, GoesAroundATreeInsteadOfThroughIt) {
    Field f;
    f.tree(0, 0, 1.0f);  // trunk radius 0.32
    // Aimed slightly off the centre: slides round the trunk and comes out the far side.
    KinematicBody b = body_at({0.1f, 0, 5});
    for (int i = 0; i < 10; ++i) step(b, f.world, 0, 0);
    float closest = 1e9f;
    for (int i = 0; i < 150; ++i) {
        step(b, f.world, 0, -6.0f);
        closest = std::min(closest, std::hypot(b.position.x, b.position.z));
    }
    EXPECT_GE(closest, 0.32f + 0.35f - 1e-3f);
    EXPECT_LT(b.position.z, -1.0f);
    // Dead centre: it stops in front and stays there.
    KinematicBody c = body_at({0, 0, 5});
    for (int i = 0; i < 150; ++i) step(c, f.world, 0, -6.0f);
    EXPECT_NEAR(c.position.z, 0.67f, 2e-3f);
    EXPECT_NEAR(c.position.x, 0.0f, 1e-4f);
}

TEST(Collision, NoTunnellingThroughThinCollidersAtTenMetresASecond) {
    Field f;
    f.tree(0, 0, 0.8f);  // the thinnest trunk: radius 0.256
    for (float offset : {0.0f, 0.3f, -0.45f}) {
        KinematicBody b = body_at({offset, 0, 3});
        for (int i = 0; i < 120; ++i) step(b, f.world, 0, -10.0f);
        const float d = std::hypot(b.position.x, b.position.z);
        EXPECT_GE(d, 0.256f + 0.35f - 1e-3f) << offset;
        if (offset == 0.0f) {
            EXPECT_GT(b.position.z, 0.0f);  // still in front
        }
    }
    // Falling fast onto a rock top does not pass through it either.
    f.rock(10, 0, 0.8f);
    KinematicBody fall = body_at({10, 30, 0});
    fall.velocity.y = -30.0f;
    for (int i = 0; i < 120; ++i) step(fall, f.world, 0, 0);
    EXPECT_NEAR(fall.position.y, 0.72f, 1e-3f);
}

TEST(Collision, BrokenVelocityOrStepLeavesTheBodyWhereItWas) {
    Field f;
    KinematicBody b = body_at({5, 0, 5});
    for (int i = 0; i < 5; ++i) step(b, f.world, 0, 0);
    const Vec3f before = b.position;
    b.velocity = {NAN, 0, INFINITY};
    b.move_and_slide(f.world, STEP);
    EXPECT_EQ(b.position, before);
    EXPECT_TRUE(b.on_floor);
    b.velocity = {1, 0, 0};
    b.move_and_slide(f.world, NAN);
    b.move_and_slide(f.world, -1.0f);
    EXPECT_EQ(b.position, before);
    // Starting inside a rock: pushed out over its top, the shortest way.
    f.rock(20, 20, 1.5f);  // top at 1.35 m, radius 1.5
    KinematicBody inside = body_at({20.2f, 0.5f, 20});
    step(inside, f.world, 0, 0);
    EXPECT_NEAR(inside.position.y, 1.35f, 1e-3f);
}

TEST(Collision, ACourseEndsWhereItWasRecordedWhateverElseTheWorldHolds) {
    // Walking a curve past a tree and a rock, sliding along both. Colliders on layers the
    // body does not see, and far ones, must not move it by a single bit; the end itself was
    // recorded once, so a change to the maths that moves bodies shows here.
    auto run = [](bool crowded, int* wall_steps) {
        Field f;
        if (crowded) {
            f.world.add_cylinder({0.5f, 1, -2}, 1.0f, 2.0f, 2u);
            f.rock(150, 150, 1.5f);
        }
        f.tree(0.2f, -3, 1.2f);
        f.rock(-0.5f, -9, 1.4f);
        if (crowded) f.world.add_box({1, 1, -4}, {3, 3, 3}, 4u);
        KinematicBody b = body_at({0, 1, 2});
        for (int i = 0; i < 300; ++i) {
            step(b, f.world, std::sin(static_cast<float>(i) * 0.05f) * 1.5f, -4.0f);
            if (b.on_wall) ++*wall_steps;
        }
        return b.position;
    };
    int walls = 0, crowded_walls = 0;
    const Vec3f plain = run(false, &walls);
    EXPECT_EQ(run(true, &crowded_walls), plain);
    EXPECT_EQ(crowded_walls, walls);
    EXPECT_GT(walls, 0);  // the course does meet the tree or the rock
    // Resting on the ground 0.1 mm deep, past the rock after sliding round it.
    EXPECT_NEAR(plain.x, 1.34428f, 1e-4f);
    EXPECT_NEAR(plain.y, -0.0001f, 1e-6f);
    EXPECT_NEAR(plain.z, -17.42851f, 1e-4f);
}

TEST(Collision, LayersAndTheExcludedBody) {
    CollisionWorld w;
    w.add_ground(50.0f);
    const auto other = w.add_cylinder({0, 1, 0}, 0.5f, 2.0f, 2u);  // another layer
    KinematicBody b = body_at({0, 0, 2});
    for (int i = 0; i < 60; ++i) step(b, w, 0, -3.0f);
    EXPECT_LT(b.position.z, -0.5f);  // walked through: layer 2 is not in its mask
    b.mask = 3u;
    b.position = {0, 0, 2};
    for (int i = 0; i < 60; ++i) step(b, w, 0, -3.0f);
    EXPECT_NEAR(b.position.z, 0.85f, 2e-3f);
    // Its own capsule in the world is ignored when named as self.
    const auto self = w.add_capsule(b.position, 0.35f, 1.8f);
    b.self = self;
    step(b, w, 0, 0);
    EXPECT_NEAR(b.position.z, 0.85f, 2e-3f);
    w.remove(other);
    EXPECT_EQ(w.size(), 2u);
}

TEST(SpringArm, ShortensBehindATreeAndIgnoresItsOwnBody) {
    Field f;
    const Vec3f pivot{0, 1.6f, 0};
    SpringArm arm;
    arm.length = 6.0f;
    arm.probe_radius = 0.2f;
    // Nothing behind: full length; at yaw 0 the arm reaches toward +z.
    EXPECT_FLOAT_EQ(arm.current_length(f.world, pivot, 0, 0), 6.0f);
    const Vec3f cam = arm.camera_position(f.world, pivot, 0, -0.35f);
    EXPECT_GT(cam.z, 5.0f);
    EXPECT_GT(cam.y, pivot.y + 1.5f);

    // A tree 3 m behind (radius 0.32): the camera stays in front of its bark.
    f.tree(0, 3, 1.0f);
    const float l = arm.current_length(f.world, pivot, 0, 0);
    EXPECT_NEAR(l, 3.0f - 0.32f - 0.2f - arm.margin, 0.01f);
    // Turned away from the tree: full length again.
    EXPECT_FLOAT_EQ(arm.current_length(f.world, pivot, 3.14159f, 0), 6.0f);
    // Looking up from below (camera low): the ground cuts the arm.
    const float low = arm.current_length(f.world, pivot, 3.14159f, 0.3f);
    EXPECT_LT(low, 6.0f);
    EXPECT_GT(low, 4.0f);

    // The avatar's own capsule around the pivot would stop the arm at once unless excluded.
    const auto self = f.world.add_capsule({0, 0, 0}, 0.35f, 1.8f);
    EXPECT_FLOAT_EQ(arm.current_length(f.world, pivot, 3.14159f, 0), 0.0f);
    arm.exclude = self;
    EXPECT_FLOAT_EQ(arm.current_length(f.world, pivot, 3.14159f, 0), 6.0f);

    // A plain ray: the wall's face.
    const auto hit = f.world.ray_cast({0, 1, 190}, {0, 0, 1}, 20.0f, CollisionWorld::LAYER_1);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->distance, 9.5f, 1e-3f);
    EXPECT_NEAR(hit->normal.z, -1.0f, 1e-4f);
    EXPECT_FALSE(f.world.ray_cast({0, 1, 190}, {0, 0, 1}, 5.0f, CollisionWorld::LAYER_1));
}

}  // namespace
}  // namespace talvor
