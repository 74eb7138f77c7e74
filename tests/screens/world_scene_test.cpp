/*
 * Runs a real WorldScene without a window: tests emit session signals, press keys or step frames,
 * then read the outcome from the avatars, the renderer and the collision world. The decor and
 * label-crowd rules are also tested on their own, with no scene behind them. A rig must be started
 * before signals are emitted, since it is the scene that listens to them. The rig's physics
 * callback uses the scene pointer, so tests that destroy the scene disconnect that callback first
 * and only then step the loop again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "screens/world_scene_rig.h"
#include "world/decor.h"

namespace talvor {
namespace {

using test::WorldSceneRig;

// The running hash goes in and comes out, so chained calls hash several fields as one byte stream.
// The product wraps modulo 2^64, which is well defined for unsigned integers.
uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Fields are hashed one by one rather than as a whole struct, so padding bytes cannot disturb the
// result. Raw float bytes go in, so a difference in the last bit or in the order of the items
// already changes the sum. The height is left out; the next test requires it to be 0.
uint64_t checksum(const std::vector<DecorItem>& items) {
    uint64_t h = 14695981039346656037ull;
    for (const DecorItem& d : items) {
        h = fnv1a(h, &d.position.x, sizeof(float));
        h = fnv1a(h, &d.position.z, sizeof(float));
        h = fnv1a(h, &d.scale, sizeof(float));
        const uint8_t tree = d.tree ? 1 : 0;
        h = fnv1a(h, &tree, 1);
    }
    return h;
}

TEST(WorldDecor, SameItemsOnEveryRunAndBuild) {
    const auto a = Decor::generate();
    // A second run in the same process: random state carried over from the first call would show
    // up as a different checksum.
    const auto b = Decor::generate();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(checksum(a), checksum(b));
    // Pinned: a change here means clients of different builds would see different worlds.
    EXPECT_EQ(a.size(), 297u);
    EXPECT_EQ(checksum(a), 0x94f0e35eaf7b5128ull);
    EXPECT_LT(a.size(), static_cast<size_t>(Decor::DECOR_COUNT)) << "items near the spawn points are skipped";
}

TEST(WorldDecor, KeepsClearOfSpawnPointsAndWalls) {
    int trees = 0;
    for (const DecorItem& d : Decor::generate()) {
        // The distance is taken on the ground plane, to the spawn point of each race and not just
        // the nearest one.
        for (int race = 0; race < GameData::race_count(); ++race) {
            const Vec3f s = GameData::spawn_point(race);
            EXPECT_GE(std::hypot(d.position.x - s.x, d.position.z - s.z), Decor::SPAWN_CLEAR_RADIUS);
        }
        // The largest item has a scale of 1.6, so nothing reaches much past 186.6 m.
        // WallsStopTheAvatarAtTheEdge depends on this: it starts at 194 m and needs a free path to
        // the wall.
        EXPECT_LE(std::fabs(d.position.x), 185.0f);
        EXPECT_LE(std::fabs(d.position.z), 185.0f);
        EXPECT_EQ(d.position.y, 0.0f);
        EXPECT_GE(d.scale, 0.8f);
        EXPECT_LE(d.scale, 1.6f);
        trees += d.tree ? 1 : 0;
    }
    // Three quarters of 297 items is about 223, so the bounds leave some 40 trees of slack on
    // either side.
    EXPECT_GT(trees, 180);  // about three in four
    EXPECT_LT(trees, 260);
}

TEST(WorldScene, StartBuildsTheFieldAndTheLocalAvatar) {
    WorldSceneRig rig;
    WorldScene& scene = rig.start();
    ASSERT_EQ(scene.player_count(), 1u);
    Player* local = scene.local_player();
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->is_local);
    EXPECT_EQ(local->player_name, "Yerel");
    // No frame has run yet, so this is still the login position, one metre above the ground.
    EXPECT_EQ(local->position(), Vec3f(0, 1, 60));
    EXPECT_EQ(local->look.race, 1);
    EXPECT_EQ(local->peer_id, scene.local_id());

    size_t trees = 0;
    for (const DecorItem& d : scene.decor()) trees += d.tree ? 1 : 0;
    const size_t rocks = scene.decor().size() - trees;
    // Two plazas, trunk + crown per tree, one per rock, the avatar's body and two horns.
    EXPECT_EQ(rig.renderer.instances().size(), 2 + 2 * trees + rocks + 3);
    // One batch per mesh: plaza, trunk, crown, rock, body, horn.
    size_t batches = 0;
    // Only batches that hold instances are counted; an empty one may exist without adding to the
    // sum.
    for (const auto& b : rig.renderer.instances().batches()) batches += b.gpu.empty() ? 0 : 1;
    EXPECT_EQ(batches, 6u);
    // Ground, one collider per item, four walls, the avatar's capsule.
    EXPECT_EQ(scene.collision_world().size(), 1 + scene.decor().size() + 4 + 1);

    // The avatar falls from the spawn height onto the plaza's ground and stands.
    rig.frames(60);
    // Sixty frames are one second, enough for the fall from y = 1.
    EXPECT_TRUE(local->on_floor());
    EXPECT_NEAR(local->position().y, 0.0f, 0.01f);
    EXPECT_NEAR(rig.renderer.camera().target.y, local->position().y + Player::CAMERA_HEIGHT, 1e-4f);
}

TEST(WorldScene, LeavingTakesEverythingOutOfTheRenderer) {
    WorldSceneRig rig;
    // Read before start(), because the scene registers its meshes there and the count must return
    // to this value.
    const size_t meshes_before = rig.renderer.mesh_count();
    rig.start();
    EXPECT_GT(rig.renderer.mesh_count(), meshes_before);
    rig.session.player_spawned.emit(5, "Uzak", {3, 0, 50}, 0.0, 0);
    rig.frames(2);
    // The callback dereferences the rig's scene pointer, so it has to go before the scene does;
    // the loop step below would otherwise call through a null pointer.
    rig.physics.disconnect();
    rig.scene.reset();
    rig.loop.step(0);
    EXPECT_EQ(rig.renderer.instances().size(), 0u);
    EXPECT_EQ(rig.renderer.labels().size(), 0u);
    EXPECT_EQ(rig.renderer.mesh_count(), meshes_before) << "each world entry would leave its meshes behind";
    // A connection left behind would call into the destroyed scene here.
    rig.session.player_spawned.emit(6, "Sonra", {3, 0, 50}, 0.0, 0);  // nobody listens any more
}

TEST(WorldScene, ADespawnedAvatarMayOutliveTheScene) {
    WorldSceneRig rig;
    rig.start();
    rig.session.player_spawned.emit(5, "Uzak", {3, 0, 50}, 0.0, 0);
    // No loop step follows before the scene is destroyed, so the avatar is still waiting for its
    // release. The later step(0) releases it, and its cleanup must not reach back into the scene.
    rig.session.player_despawned.emit(5);
    rig.physics.disconnect();
    rig.scene.reset();  // gone before the end of the frame that releases the avatar
    rig.loop.step(0);
    EXPECT_EQ(rig.renderer.instances().size(), 0u);
}

TEST(WorldScene, SpawnDespawnAndSnapshotRouting) {
    WorldSceneRig rig;
    WorldScene& scene = rig.start();
    rig.session.player_spawned.emit(5, "Uzak", {3, 0, 50}, 0.5, GameData::pack_look(0, 1, 1));
    ASSERT_NE(scene.player(5), nullptr);
    EXPECT_FALSE(scene.player(5)->is_local);
    // A second spawn for a present id changes nothing.
    rig.session.player_spawned.emit(5, "Başka", {90, 0, 90}, 2.0, GameData::pack_look(1, 0, 0));
    EXPECT_EQ(scene.player_count(), 2u);
    EXPECT_EQ(scene.player(5)->player_name, "Uzak");
    EXPECT_EQ(scene.player(5)->look.race, 0);
    // The spawn itself supplies the first sample; the ignored second spawn adds none.
    EXPECT_EQ(scene.player(5)->snapshot_count(), 1u);

    const Vec3f local_before = scene.local_player()->position();
    const size_t local_samples = scene.local_player()->snapshot_count();
    // The three lists run in parallel: id, position, angle. Id 5 appears twice and gains two
    // samples, from 1 to 3, while the local id and the unknown 99 are passed over without ending
    // the loop.
    rig.session.snapshot_received.emit({static_cast<int32_t>(scene.local_id()), 5, 99, 5},
                                       {{1, 1, 1}, {4, 0, 50}, {9, 9, 9}, {5, 0, 50}}, {0.f, 1.f, 2.f, 1.f});
    EXPECT_EQ(scene.player(5)->snapshot_count(), 3u);
    EXPECT_EQ(scene.local_player()->position(), local_before) << "the local id is skipped";
    EXPECT_EQ(scene.local_player()->snapshot_count(), local_samples);
    EXPECT_EQ(scene.player(99), nullptr) << "a sample before its spawn makes no avatar";
    // Lists of unequal length are read only as far as all three go.
    rig.session.snapshot_received.emit({5, 5}, {{6, 0, 50}}, {0.f, 0.f});
    // Two ids, one position and two angles make one usable entry, so the count goes from 3 to 4.
    EXPECT_EQ(scene.player(5)->snapshot_count(), 4u);

    const size_t instances = rig.renderer.instances().size();
    rig.session.player_despawned.emit(5);
    EXPECT_EQ(scene.player(5), nullptr);
    EXPECT_EQ(scene.player_count(), 1u);
    // A race 0 avatar is drawn as a single instance, hence minus one; the horns counted in the
    // start test belong to race 1.
    EXPECT_EQ(rig.renderer.instances().size(), instances - 1) << "out of the picture at once";
    rig.session.player_despawned.emit(5);   // unknown now: ignored
    rig.session.player_despawned.emit(1234);
    // The deferred release runs here and must not take a second instance out.
    rig.loop.step(0);
    EXPECT_EQ(rig.renderer.instances().size(), instances - 1);
    // A despawned id is free again, so this spawn takes effect, unlike the duplicate above.
    rig.session.player_spawned.emit(5, "Geri", {3, 0, 50}, 0.0, 0);
    EXPECT_EQ(scene.player(5)->player_name, "Geri");
}

TEST(WorldScene, CorrectionsTouchGesturesAndMouseReachTheLocalAvatar) {
    WorldSceneRig rig;
    WorldScene& scene = rig.start();
    Player& local = *scene.local_player();
    rig.session.position_corrected.emit({2, 0, 55});
    // The correction applies inside the signal; no frame is needed.
    EXPECT_EQ(local.position(), Vec3f(2, 0, 55));
    rig.session.position_corrected.emit({2, 0, 56});
    EXPECT_EQ(scene.corrections_received(), 2u);

    scene.hud().touch_controls.look.emit({100, -20});
    // Yaw starts at 0 from the login data, and a drag to the right turns it negative. Pitch starts
    // at -0.35, and an upward drag of 20 raises it.
    EXPECT_NEAR(local.pivot_yaw(), -100 * Player::TOUCH_LOOK_SENSITIVITY, 1e-6f);
    EXPECT_NEAR(local.pitch(), -0.35f + 20 * Player::TOUCH_LOOK_SENSITIVITY, 1e-6f);
    const float length = local.arm_length();
    scene.hud().touch_controls.zoom.emit(2.5f);
    EXPECT_FLOAT_EQ(local.arm_length(), length + 2.5f);

    InputEvent wheel;
    wheel.type = InputEvent::Type::MOUSE_WHEEL;
    wheel.wheel = 1;
    EXPECT_TRUE(rig.chain.dispatch(wheel));
    // A positive wheel step shortens the camera arm, whereas a positive touch zoom lengthens it.
    EXPECT_FLOAT_EQ(local.arm_length(), length + 2.5f - Player::ZOOM_STEP);
    // A handler of an earlier stage that consumes the event keeps it from the avatar.
    Connection hud = rig.chain.add(InputStage::HUD, [](const InputEvent&) { return true; });
    EXPECT_TRUE(rig.chain.dispatch(wheel));
    EXPECT_FLOAT_EQ(local.arm_length(), length + 2.5f - Player::ZOOM_STEP);
}

TEST(WorldScene, WallsStopTheAvatarAtTheEdge) {
    const struct {
        const char* action;
        Vec3f start;
        int axis;
        float sign;
    } cases[] = {
        {"move_right", {194, 0, 0}, 0, 1},
        {"move_left", {-194, 0, 0}, 0, -1},
        {"move_forward", {0, 0, -194}, 2, -1},
        {"move_back", {0, 0, 194}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Each case gets a fresh rig, so no key stays pressed and no position carries over.
        WorldSceneRig rig(GameData::pack_look(0, 0, 0), c.start);
        WorldScene& scene = rig.start();
        rig.input.press(c.action);
        rig.frames(180);  // 3 s at 6 m/s: would be 18 m further without the wall
        // Multiplying by the sign turns each case into a distance outwards: x = -199 with sign -1
        // reads as 199. The lower bound then proves that the avatar did walk from 194 to the wall.
        const float along = scene.local_player()->position()[c.axis] * c.sign;
        EXPECT_LT(along, 199.5f);
        EXPECT_GT(along, 198.5f);
    }
}

TEST(WorldScene, BotModeFromTheSettingsWalksTheLocalAvatar) {
    WorldSceneRig rig;
    // Set before start(), so the scene finds it whenever it reads the settings.
    rig.config.bot_mode = true;
    WorldScene& scene = rig.start();
    const Vec3f from = scene.local_player()->position();
    rig.frames(60);
    const Vec3f d = scene.local_player()->position() - from;
    // The straight line between two points on a circle is a little shorter than the arc, so 5 m is
    // asked of about 6 m walked. Height is ignored because the avatar also drops from its spawn
    // height.
    EXPECT_GT(std::hypot(d.x, d.z), 5.0f) << "about 6 m of a 12 m circle in a second";
}

TEST(WorldScene, TreesAndRocksBlockTheWay) {
    WorldSceneRig rig;
    WorldScene& scene = rig.start();
    const DecorItem& item = scene.decor().front();
    // Dropped 3 m east of the item, walking west toward its centre.
    rig.session.position_corrected.emit(item.position + Vec3f{3, 0, 0});
    rig.input.press("move_left");
    // At 6 m/s, 90 frames cover 9 m, three times the gap, so without a collider the avatar would
    // end up well west of the item.
    rig.frames(90);
    // A tree blocks with its trunk only, a rock with its full scale: at scale 1.5 that is 0.48 m
    // against 1.5 m.
    const float radius = item.tree ? 0.32f * item.scale : item.scale;
    EXPECT_GE(scene.local_player()->position().x - item.position.x, radius + Player::BODY_RADIUS - 0.01f);
}

TEST(WorldScene, CrowdLabelsFadeWithDistanceAndKeepTheParty) {
    WorldSceneRig rig;
    WorldScene& scene = rig.start();
    // Avatar i stands at z = 55 - 4i, so the last is at -101, 161 m from the local avatar at z =
    // 60.
    for (int i = 0; i < 40; ++i)
        rig.session.player_spawned.emit(100 + i, "Oyuncu" + std::to_string(i), {0, 0, 55.0f - 4.0f * static_cast<float>(i)},
                                        0.0, GameData::pack_look(i % 2, i % 4, 0));
    rig.session.party_changed.emit("Oyuncu39", {"Oyuncu39", "Yerel"});
    rig.frames(2);
    const auto labels = rig.renderer.labels().project(rig.renderer.view_projection(1280, 720), 1280, 720);
    size_t far_shown = 0;
    bool party_far_shown = false;
    for (const auto& l : labels) {
        // The line break ends the name, so a shorter name cannot match a longer one that begins
        // the same way.
        if (l.text.starts_with("Oyuncu39\n")) party_far_shown = l.color.a == 1.0f;
        if (l.depth > LabelCrowd::FADE_DISTANCE) ++far_shown;
    }
    EXPECT_TRUE(party_far_shown) << "a party member 160 m away keeps the label";
    EXPECT_LE(labels.size(), LabelCrowd::MAX_SHOWN + 2);
    // The one allowed far label is the party member's.
    EXPECT_LE(far_shown, 1u);
    // Each label's anchor (the bottom of its text) is above its avatar's head on screen.
    for (int i = 0; i < 3; ++i) {
        Player* p = scene.player(100 + i);
        ASSERT_NE(p, nullptr);
        // A temporary label at head height goes through the same projection as the name labels, so
        // the two can be compared in pixels. Screen y grows downwards, so the smaller value is
        // higher.
        const auto head = rig.renderer.labels().add("kafa", p->position() + Vec3f{0, p->head_height(), 0});
        float head_y = 0, label_y = 0;
        for (const auto& l : rig.renderer.labels().project(rig.renderer.view_projection(1280, 720), 1280, 720)) {
            if (l.text == "kafa") head_y = l.y;
            if (l.text.starts_with(p->player_name + "\n")) label_y = l.y;
        }
        // Removed in each round, so that the next projection holds one such label only.
        rig.renderer.labels().remove(head);
        EXPECT_LT(label_y, head_y - 2.0f) << p->player_name;
    }
}

TEST(LabelCrowd, NearestStayOthersFadeThinAndGiveWay) {
    LabelCrowd crowd;
    // Twenty labels side by side on screen, 5 to 62 m away; the farthest is a party member's.
    std::vector<LabelCrowd::Entry> e(20);
    // Anchors are 60 px apart and boxes 50 px wide, so nothing overlaps and distance alone decides
    // the first two rounds.
    for (size_t i = 0; i < e.size(); ++i) {
        e[i].distance = 5.0f + 3.0f * static_cast<float>(i);
        e[i].anchor = {40.0f + 60.0f * static_cast<float>(i), 300};
        e[i].size = {50, 36};
    }
    e[19].keep = true;
    crowd.apply(e);
    EXPECT_EQ(e[0].alpha, 1.0f);
    EXPECT_EQ(e[19].alpha, 1.0f) << "kept at 62 m";
    EXPECT_EQ(e[5].alpha, 1.0f) << "20 m: within the full range";
    EXPECT_GT(e[8].alpha, 0.0f);
    EXPECT_LT(e[8].alpha, 1.0f);  // 29 m: fading
    EXPECT_EQ(e[15].alpha, 0.0f) << "50 m: gone";

    // Far away, the nearest few still show; at most MAX_SHOWN others ever do.
    for (size_t i = 0; i < e.size(); ++i) {
        e[i].keep = false;
        e[i].distance = 100.0f + static_cast<float>(i);
    }
    crowd.apply(e);
    // The same entries are applied again, so alphas from the previous round must be overwritten
    // and not kept.
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].alpha, i < LabelCrowd::NEAREST_KEPT ? 1.0f : 0.0f) << i;

    // Piled on one spot: the nearest few and the kept one stay, the rest give way.
    for (size_t i = 0; i < e.size(); ++i) {
        // All 20 anchors now lie within 19 px, so each 50 px box overlaps the others, while the
        // distances of 10 to 29 m would not hide any label by themselves.
        e[i].distance = 10.0f + static_cast<float>(i);
        e[i].anchor = {600.0f + static_cast<float>(i), 300};
    }
    e[10].keep = true;
    e[12].in_view = false;
    crowd.apply(e);
    size_t shown = 0;
    for (const auto& x : e) shown += x.alpha > 0 ? 1 : 0;
    // The kept label comes on top of the nearest ones and does not use up one of their places.
    EXPECT_EQ(shown, LabelCrowd::NEAREST_KEPT + 1);
    EXPECT_EQ(e[10].alpha, 1.0f);
    EXPECT_EQ(e[12].alpha, 0.0f);
}

TEST(LabelCrowd, TextBoxFromLinesAndLetters) {
    const Vec2f box = LabelCrowd::text_size("Çiğdem\nSuikastçı", 18.0f);
    EXPECT_FLOAT_EQ(box.y, 36.0f);
    // The longer line sets the width: its 9 letters give 97.2, while its 11 bytes in UTF-8 would
    // give 118.8.
    EXPECT_FLOAT_EQ(box.x, 9 * 0.6f * 18.0f) << "counted in letters, not bytes";
}

}  // namespace
}  // namespace talvor
