// The world scene in a real window with a crowd, without a server: the local avatar at the
// Ejderan plaza and 39 others spawned and moved through the same session events a server's
// replication raises. Shared by the window test and the frame benchmark.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "client_rig.h"
#include "engine/client/client_loop.h"
#include "engine/text/pcg32.h"
#include "world/world_scene.h"

namespace talvor::test {

struct WorldDemo : ClientRig<SystemClock> {
    static constexpr int AVATARS = 40;

    std::unique_ptr<ClientLoop> client;
    std::unique_ptr<WorldScene> scene;
    ConnectionSet connections;

    struct Walker {
        int32_t id;
        std::string name;
        Vec3f centre;
        float radius, phase;
    };
    std::vector<Walker> walkers;
    double time = 0;
    int frame_index = 0;

    // Opens the window (or says why not) and starts the scene with its crowd.
    bool open(std::string* error) {
        WindowOptions options;
        options.vsync = false;
        if (window.open(options, error) || !renderer.init(error) || gui.init(window.native_window(), window.gl_context(), error))
            return false;
        client = std::make_unique<ClientLoop>(loop, window, &renderer, &gui, &input);
        session.local_name = "Kerem";
        session.login_data = ClientSession::LoginData{{0, 1, 60}, 0.0, GameData::pack_look(1, 0, 0)};
        scene = std::make_unique<WorldScene>(context);
        scene->start();
        connections += loop.on_physics([this](double dt) { scene->physics_step(dt); });
        connections += loop.on_frame([this](double dt) { scene->frame(dt); });
        connections += client->gui_frame.connect([this] { scene->build_gui(); });
        connections += window.input_event.connect([this](const InputEvent& e) { chain.dispatch(e); });

        static const char* const NAMES[] = {"Ayşe", "Çağrı", "Gülşen", "Ömer", "İlkay", "Şule", "Doğan", "Öykü",
                                            "Ümit", "Ilgın", "Barış", "Çiğdem", "Gökçe", "Işık"};
        Pcg32 rng(42);
        for (int i = 1; i < AVATARS; ++i) {
            // A wedge in front of the camera, 4 to 70 m away.
            const float d = 4.0f + 66.0f * static_cast<float>(rng.next_unit());
            const float a = rng.uniformf(-0.6f, 0.6f);
            const Vec3f at{std::sin(a) * d, 0.0f, 60.0f - std::cos(a) * d};
            const int race = static_cast<int>(rng.range(0, 1)), cls = static_cast<int>(rng.range(0, 3));
            const int gender = static_cast<int>(rng.range(0, 1));
            const std::string name = std::string(NAMES[i % 14]) + std::to_string(i);
            session.player_spawned.emit(100 + i, name, at, rng.uniform(0, 6.28), GameData::pack_look(race, cls, gender));
            walkers.push_back({100 + i, name, at, rng.uniformf(0.5f, 2.0f), rng.uniformf(0, 6.28f)});
        }
        // One far party member, whose label must stay.
        session.party_changed.emit("Kerem", {"Kerem", walkers.back().name});
        return true;
    }

    // One frame; every third one brings a snapshot with everyone a little further on.
    void frame(double delta) {
        time += delta;
        if (frame_index++ % 3 == 0) {
            std::vector<int32_t> ids;
            std::vector<Vec3f> positions;
            std::vector<float> rotations;
            for (const Walker& w : walkers) {
                const float t = static_cast<float>(time) * 0.4f + w.phase;
                ids.push_back(w.id);
                positions.push_back(w.centre + Vec3f{std::cos(t) * w.radius, 0, std::sin(t) * w.radius});
                rotations.push_back(std::fmod(-t + 6.2832f, 6.2832f));
            }
            session.snapshot_received.emit(ids, positions, rotations);
        }
        client->frame(delta);
    }
};

}  // namespace talvor::test
