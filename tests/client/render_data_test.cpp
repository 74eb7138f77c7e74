#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "engine/render/instance_batches.h"
#include "engine/render/label_set.h"
#include "engine/render/mesh_data.h"

namespace talvor {
namespace {

Vec3f point(const glm::mat4& m, Vec3f p) { return Vec3f(m * glm::vec4(p, 1.0f)); }

void expect_bounds(const MeshData& m, Vec3f lo, Vec3f hi, float tolerance = 1e-4f) {
    Vec3f l, h;
    m.bounds(l, h);
    EXPECT_NEAR(l.x, lo.x, tolerance);
    EXPECT_NEAR(l.y, lo.y, tolerance);
    EXPECT_NEAR(l.z, lo.z, tolerance);
    EXPECT_NEAR(h.x, hi.x, tolerance);
    EXPECT_NEAR(h.y, hi.y, tolerance);
    EXPECT_NEAR(h.z, hi.z, tolerance);
    // Indices stay in range and normals are unit length.
    for (uint32_t i : m.indices) ASSERT_LT(i, m.vertex_count());
    ASSERT_EQ(m.indices.size() % 3, 0u);
    auto position = [&](size_t v) { return Vec3f{m.vertices[v * 6], m.vertices[v * 6 + 1], m.vertices[v * 6 + 2]}; };
    auto normal = [&](size_t v) { return Vec3f{m.vertices[v * 6 + 3], m.vertices[v * 6 + 4], m.vertices[v * 6 + 5]}; };
    for (size_t v = 0; v < m.vertex_count(); ++v) ASSERT_NEAR(glm::length(normal(v)), 1.0f, 1e-4f);
    // Triangles run counter-clockwise seen from outside (the renderer culls back faces):
    // each face normal agrees with its vertices' normals.
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        const uint32_t a = m.indices[t], b = m.indices[t + 1], c = m.indices[t + 2];
        const Vec3f face = glm::cross(position(b) - position(a), position(c) - position(a));
        const float area = glm::length(face);
        if (area < 1e-9f) continue;  // collapsed at a pole or a cone's tip
        const float agree = glm::dot(face, normal(a) + normal(b) + normal(c)) / area;
        ASSERT_GT(agree, 0.0f) << "triangle " << t / 3 << " faces inward";
    }
}

TEST(MeshData, PrimitivesHaveTheirSizesAndAreCentred) {
    // The decor's trunk, crown and rock, a box and an avatar body.
    expect_bounds(MeshData::cylinder(0.22f, 0.32f, 2.0f, 16), {-0.32f, -1, -0.32f}, {0.32f, 1, 0.32f});
    expect_bounds(MeshData::cone(1.5f, 3.2f, 16), {-1.5f, -1.6f, -1.5f}, {1.5f, 1.6f, 1.5f});
    expect_bounds(MeshData::sphere(1.0f, 2.0f, 8, 4), {-1, -1, -1}, {1, 1, 1}, 0.08f);
    expect_bounds(MeshData::sphere(1.0f, 1.0f, 8, 4), {-1, -0.5f, -1}, {1, 0.5f, 1}, 0.08f);
    expect_bounds(MeshData::box({2, 4, 6}), {-1, -2, -3}, {1, 2, 3});
    expect_bounds(MeshData::capsule(0.35f, 1.8f, 12, 4), {-0.35f, -0.9f, -0.35f}, {0.35f, 0.9f, 0.35f});

    // A cone's side normals lean up; 8 segments and 4 rings make a low-poly rock.
    const MeshData cone = MeshData::cone(1.0f, 1.0f, 8);
    EXPECT_GT(cone.vertices[4], 0.5f);
    EXPECT_EQ(MeshData::sphere(1, 2, 8, 4).triangle_count(), 8u * 5u * 2u);
    // Degenerate requests still give valid meshes.
    EXPECT_GT(MeshData::cylinder(1, 1, 1, 1).triangle_count(), 0u);
    expect_bounds(MeshData::plane(10.0f), {-5, 0, -5}, {5, 0, 5});
}

TEST(Transform, PartTransformsComposeLikeAHornOnAModel) {
    // A horn at (0.16, 1.85, 0) in model space with Rx(−0.3)·Rz(−0.35); the model turned
    // by a quarter turn, scaled and placed.
    Transform model;
    model.position = {10, 0, 5};
    model.yaw = std::acos(-1.0f) / 2;  // facing −x
    model.scale = {2, 2, 2};
    Transform horn;
    horn.position = {0.16f, 1.85f, 0};
    horn.tilt_x = -0.3f;
    horn.tilt_z = -0.35f;
    const glm::mat4 world = model.matrix() * horn.matrix();
    const Vec3f centre = point(world, {0, 0, 0});
    // Ry(90°) turns +x into −z.
    EXPECT_NEAR(centre.x, 10.0f, 1e-4f);
    EXPECT_NEAR(centre.y, 3.7f, 1e-4f);
    EXPECT_NEAR(centre.z, 5.0f - 0.32f, 1e-4f);
    // The horn's tip (local +y) leans outward (+x in model space, before the yaw).
    const glm::mat4 local = horn.matrix();
    const Vec3f tip = point(local, {0, 1, 0});
    EXPECT_GT(tip.x, 0.16f);
    const Vec3f expected{std::sin(0.35f), std::cos(0.35f) * std::cos(0.3f) + 1.85f, std::cos(0.35f) * -std::sin(0.3f)};
    EXPECT_NEAR(tip.x - 0.16f, expected.x, 1e-4f);
    EXPECT_NEAR(tip.y, expected.y, 1e-4f);
    EXPECT_NEAR(tip.z, expected.z, 1e-4f);
}

TEST(InstanceBatches, OneBatchPerMeshWhateverTheMaterials) {
    InstanceBatches b;
    const Material bark{{0.4f, 0.27f, 0.16f}, 0.9f};
    const Material leaf{{0.18f, 0.42f, 0.2f}, 0.9f};
    std::vector<InstanceBatches::InstanceId> trunks;
    for (int i = 0; i < 300; ++i) {
        Transform t;
        t.position = {static_cast<float>(i), 0, 0};
        trunks.push_back(b.add(1, bark, t.matrix()));
        b.add(2, leaf, t.matrix());
    }
    for (int i = 0; i < 40; ++i) b.add(3, Material{{0.1f * static_cast<float>(i % 10), 0.5f, 0.5f}, 0.9f}, glm::mat4{1.0f});
    ASSERT_EQ(b.batches().size(), 3u);
    EXPECT_EQ(b.visible_count(), 640u);

    // Removing and hiding swap the last instance into the hole: every owner still points at
    // its own data.
    b.remove(trunks[0]);
    b.set_visible(trunks[10], false);
    b.set_visible(trunks[10], false);  // twice is harmless
    Transform moved;
    moved.position = {-7, 0, 0};
    b.set_transform(trunks[299], moved.matrix());
    const auto& batch = b.batches()[0];
    ASSERT_EQ(batch.gpu.size(), 298u);
    for (size_t i = 0; i < batch.gpu.size(); ++i) {
        const auto id = batch.owners[i];
        const float x = batch.gpu[i].model[12];
        if (id == trunks[299]) EXPECT_FLOAT_EQ(x, -7.0f);
        else EXPECT_FLOAT_EQ(x, static_cast<float>(id - 1) / 2.0f);  // ids alternate trunk, crown
    }
    b.set_visible(trunks[10], true);
    EXPECT_EQ(b.batches()[0].gpu.size(), 299u);
    b.remove(12345);  // unknown: ignored
    EXPECT_FALSE(b.contains(trunks[0]));
}

TEST(InstanceBatches, NormalMatrixUndoesNonUniformScale) {
    Transform t;
    t.scale = {2, 0.5f, 1};
    t.yaw = 0.7f;
    const auto g = InstanceBatches::pack(t.matrix(), Material{});
    // A surface tilted 45° in x-y: after scaling y by 0.5 and x by 2, its normal must stay
    // perpendicular to the transformed tangent.
    const glm::mat4 m = t.matrix();
    const Vec3f tangent_local{1, 1, 0};
    const Vec3f normal_local{1, -1, 0};
    const Vec3f o = point(m, {0, 0, 0});
    const Vec3f p = point(m, tangent_local);
    const Vec3f tangent = p - o;
    const Vec3f normal = glm::make_mat3(g.normal) * normal_local;
    EXPECT_NEAR(glm::dot(tangent, normal), 0.0f, 1e-4f);
}

TEST(LabelSet, ProjectsInFrontAndHidesBehindTheCamera) {
    LabelSet labels;
    const auto front = labels.add("Ayşe\nSavaşçı", {0, 2, -10}, Color{1, 0.85f, 0.35f});
    labels.add("arkada", {0, 2, 10});
    const auto far_left = labels.add("uzak", {-1000, 2, -10});
    labels.add("", {0, 2, -5});
    const glm::mat4 vp = glm::perspective(1.2f, 16.0f / 9.0f, 0.05f, 1000.0f) * glm::lookAt(Vec3f{0, 2, 0}, Vec3f{0, 2, -1}, Vec3f{0, 1, 0});
    auto shown = labels.project(vp, 1280, 720);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Ayşe\nSavaşçı");
    EXPECT_NEAR(shown[0].x, 640.0f, 0.01f);
    EXPECT_NEAR(shown[0].y, 360.0f, 0.01f);
    EXPECT_FLOAT_EQ(shown[0].color.g, 0.85f);
    // Moving it up moves it up the screen; hiding hides it.
    labels.set_position(front, {0, 4, -10});
    EXPECT_LT(labels.project(vp, 1280, 720)[0].y, 360.0f);
    labels.set_visible(front, false);
    EXPECT_TRUE(labels.project(vp, 1280, 720).empty());
    labels.set_position(far_left, {-3, 2, -10});
    EXPECT_EQ(labels.project(vp, 1280, 720).size(), 1u);
}

}  // namespace
}  // namespace talvor
