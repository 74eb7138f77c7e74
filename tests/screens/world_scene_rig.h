// Every part a world scene is handed, made for real but without a window (see client_rig.h):
// an offline session and a manual clock.
#pragma once

#include <memory>

#include "client_rig.h"
#include "world/world_scene.h"

namespace talvor::test {

struct WorldSceneRig : ClientRig<ManualClock> {
    Connection physics;
    std::unique_ptr<WorldScene> scene;

    explicit WorldSceneRig(int64_t look = GameData::pack_look(1, 2, 0), Vec3f pos = {0, 1, 60}) {
        bind_default_keys();
        session.local_name = "Yerel";
        session.login_data = ClientSession::LoginData{pos, 0.0, look};
    }

    WorldScene& start() {
        scene = std::make_unique<WorldScene>(context);
        scene->start();
        physics = loop.on_physics([this](double dt) {
            input.begin_physics_step();
            scene->physics_step(dt);
        });
        return *scene;
    }

    // Frames of 1/60 s: one physics step each, then the scene's frame.
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance_us(16667);
            loop.step(1.0 / 60.0);
            scene->frame(1.0 / 60.0);
        }
    }
};

}  // namespace talvor::test
