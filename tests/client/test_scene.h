// The real-window test scene, shared by the window tests and the frame benchmark: a field
// of instanced trees and rocks, avatars with horns and name labels, a plaza, and a camera
// looking over it. The decor keeps clear of the camera so that sky and ground stay visible
// where the tests look for them.
#pragma once

#include <cmath>
#include <vector>

#include "engine/render/renderer.h"
#include "engine/text/pcg32.h"

namespace talvor::test {

// Mesh and material ids belong to the renderer given to build, so place_avatars must get that same
// renderer. The counters and the avatar list live on between calls: a second build would add
// avatars again but no decor, because decor_items has already reached its target.
struct TestScene {
    // Measured in x-z from (0, 40), the camera's spot, to an item's centre. A crown of scale 1.6
    // has a radius of 2.4, so it can still reach in to 27.6.
    static constexpr float CLEAR_RADIUS = 30.0f;

    Renderer::MeshId trunk = 0, crown = 0, rock = 0, body = 0, horn = 0, disc = 0;
    Renderer::MaterialId bark = 0, leaves = 0, stone = 0, horn_material = 0;
    // position is the base spot chosen once by build. place_avatars sways around it and never
    // writes it back, so the motion cannot drift.
    struct Avatar {
        Renderer::InstanceId body = 0, horn_left = 0, horn_right = 0;
        LabelSet::LabelId label = 0;
        Vec3f position;
    };
    std::vector<Avatar> avatars;
    int decor_items = 0;
    int trees = 0;

    void build(Renderer& r, int decor = 300, int avatar_count = 40) {
        trunk = r.create_mesh(MeshData::cylinder(0.22f, 0.32f, 2.0f, 12));
        crown = r.create_mesh(MeshData::cone(1.5f, 3.2f, 12));
        rock = r.create_mesh(MeshData::sphere(1.0f, 2.0f, 8, 4));
        body = r.create_mesh(MeshData::capsule(0.35f, 1.8f, 12, 4));
        horn = r.create_mesh(MeshData::cone(0.07f, 0.35f, 8));
        disc = r.create_mesh(MeshData::cylinder(10.0f, 10.0f, 0.1f, 32));
        bark = r.create_material({{0.4f, 0.27f, 0.16f}, 0.9f});
        leaves = r.create_material({{0.18f, 0.42f, 0.2f}, 0.9f});
        stone = r.create_material({{0.48f, 0.48f, 0.5f}, 0.9f});
        horn_material = r.create_material({{0.25f, 0.2f, 0.18f}, 0.9f});
        Transform plaza;
        plaza.position = {0, 0.05f, -20};
        r.add_instance(disc, r.create_material({{0.55f, 0.5f, 0.42f}, 0.9f}), plaza.matrix());

        Pcg32 rng(1337);
        // Counts placed items, not attempts, so a rejected spot is drawn again. All four values
        // are drawn before the distance test; moving that test up would shift the random sequence
        // and change the whole field for the same seed.
        while (decor_items < decor) {
            const float x = rng.uniformf(-190, 190), z = rng.uniformf(-190, 190);
            const float s = rng.uniformf(0.8f, 1.6f);
            const bool tree = rng.next_unit() < 0.75;
            if (std::hypot(x, z - 40.0f) < CLEAR_RADIUS) continue;
            Transform t;
            t.scale = {s, s, s};
            if (tree) {
                // Meshes are centred, so a trunk 2s high sits at s to stand on the ground. The
                // crown is 3.2s high around 3.4s and spans 1.8s to 5s, overlapping the trunk's top
                // by 0.2s.
                t.position = {x, s, z};
                r.add_instance(trunk, bark, t.matrix());
                t.position = {x, 3.4f * s, z};
                r.add_instance(crown, leaves, t.matrix());
                ++trees;
            } else {
                // The flattened sphere is 0.6s high each way from its centre, so it spans −0.3s to
                // 0.9s and looks partly buried.
                t.position = {x, 0.3f * s, z};
                t.scale = {s, 0.6f * s, s};
                r.add_instance(rock, stone, t.matrix());
            }
            ++decor_items;
        }
        for (int i = 0; i < avatar_count; ++i) {
            Avatar a;
            // The avatars form a spiral that widens by 1 for each avatar; the first stands at (0,
            // 0, −12).
            const float angle = static_cast<float>(i) * 0.4f;
            a.position = {std::sin(angle) * (8.0f + static_cast<float>(i)), 0.0f,
                          -std::cos(angle) * (8.0f + static_cast<float>(i)) - 4.0f};
            const Material shade{{0.6f - 0.01f * static_cast<float>(i), 0.25f, 0.3f}, 0.9f};
            // The identity matrices only hold the places until place_avatars runs below. A
            // material per avatar gives many colours on one shared mesh.
            a.body = r.add_instance(body, r.create_material(shade), glm::mat4{1.0f});
            a.horn_left = r.add_instance(horn, horn_material, glm::mat4{1.0f});
            a.horn_right = r.add_instance(horn, horn_material, glm::mat4{1.0f});
            a.label = r.labels().add("Oyuncu" + std::to_string(i) + "\nSavaşçı", {}, Color{1.0f, 0.85f, 0.35f});
            avatars.push_back(a);
        }
        place_avatars(r, 0.0f);
        Camera& cam = r.camera();
        cam.eye = {0, 3, 40};
        cam.target = {0, 1.5f, 20};
    }

    // Turns and moves the avatars as a frame of the game would.
    void place_avatars(Renderer& r, float time) {
        for (size_t i = 0; i < avatars.size(); ++i) {
            Avatar& a = avatars[i];
            Transform model;
            // Depends on time alone, not on the previous frame, so the same time gives the same
            // picture. The index shifts the phase, which keeps the avatars out of step.
            model.position = {a.position.x + std::sin(time + static_cast<float>(i)) * 0.5f, 0.0f, a.position.z};
            model.yaw = time * 0.5f + static_cast<float>(i);
            model.scale = {1.08f, 1.0f, 1.08f};
            Transform b;
            // Half the capsule's height of 1.8, which puts the feet at y = 0.
            b.position = {0, 0.9f, 0};
            const glm::mat4 m = model.matrix();
            r.set_transform(a.body, m * b.matrix());
            // Mirrors both the offset and the sideways tilt, so the two horns lean outward.
            for (int side : {-1, 1}) {
                Transform h;
                h.position = {0.16f * static_cast<float>(side), 1.85f, 0};
                h.tilt_x = -0.3f;
                h.tilt_z = -0.35f * static_cast<float>(side);
                r.set_transform(side < 0 ? a.horn_left : a.horn_right, m * h.matrix());
            }
            // Set in world space without the model's turn; 2.3 clears the horns, whose tips end
            // near y = 2.
            r.labels().set_position(a.label, {model.position.x, 2.3f, model.position.z});
        }
    }
};

}  // namespace talvor::test
