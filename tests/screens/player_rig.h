// A local or remote avatar without a window: a manual clock, a collision world with the
// ground, a real input map with the game's bindings, and the reports it sends.
#pragma once

#include <vector>

#include "core/config.h"
#include "engine/input/input_map.h"
#include "engine/loop/clock.h"
#include "engine/physics/collision_world.h"
#include "player/player.h"

namespace talvor::test {

struct PlayerRig {
    static constexpr double STEP = 1.0 / 60.0;

    struct Report {
        double t;
        Vec3f pos;
        double rot;
    };

    ManualClock clock;
    CollisionWorld world;
    InputMap input;
    bool typing = false;
    double t = 0.0;
    std::vector<Report> reports;
    Player::Services services;

    PlayerRig() {
        world.add_ground(250.0f);
        for (const auto& b : Config::INPUT_BINDINGS) input.add_key(std::string(b.action), b.scancode);
        services.clock = &clock;
        services.world = &world;
        services.input = &input;
        services.send_state = [this](Vec3f pos, double rot) { reports.push_back({t, pos, rot}); };
        services.typing = [this] { return typing; };
    }

    std::unique_ptr<Player> make(bool local, Vec3f pos = {0, 0, 0}, double rot = 0.0, int64_t look = 0,
                                 const std::string& name = "Deneme") {
        auto p = std::make_unique<Player>(services);
        p->setup(local ? 7 : 8, name, local, pos, rot, look);
        p->start();
        return p;
    }

    // n fixed steps, the clock moving with them.
    void step(Player& p, int n = 1) {
        for (int i = 0; i < n; ++i) {
            clock.advance_us(16667);
            t += STEP;
            input.begin_physics_step();
            p.physics_step(STEP);
        }
    }
};

}  // namespace talvor::test
