// Every part a world scene is handed, made for real but without a window: an offline session,
// an unopened window and GUI, a renderer without GL (plain data), a manual clock.
#pragma once

#include <memory>

#include "core/config.h"
#include "core/client_session.h"
#include "engine/gui/gui.h"
#include "engine/http/http_requester.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/render/renderer.h"
#include "engine/window/window.h"
#include "world/world_scene.h"

namespace talvor::test {

struct WorldSceneRig {
    ManualClock clock;
    FrameLoop loop{clock};
    MultiplayerLayer layer{loop};
    ClientSession session{loop, layer};
    Config config;
    Window window;
    Gui gui;
    Renderer renderer;
    InputMap input;
    InputChain chain;
    HttpRequester http{loop};
    ScreenContext context{session, config, loop, window, gui, renderer, input, chain, http};
    Connection physics;
    std::unique_ptr<WorldScene> scene;

    explicit WorldSceneRig(int64_t look = GameData::pack_look(1, 2, 0), Vec3f pos = {0, 1, 60}) {
        for (const auto& b : Config::INPUT_BINDINGS) input.add_key(std::string(b.action), b.scancode);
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
