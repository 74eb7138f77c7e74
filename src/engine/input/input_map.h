// Named input actions: each has a strength in [0, 1], a dead zone, and the physical keys
// (SDL scancodes, so the place on a US layout counts, not the letter) that press it fully.
// Code such as the touch joystick presses actions with an analogue strength.
//
//   InputMap input;
//   input.add_key("jump", SDL_SCANCODE_SPACE);   // creates "jump" with dead zone 0.2
//   input.key_event(scancode, down);             // from the window's key events
//   Vec2f v = input.vector("move_left", "move_right", "move_forward", "move_back");
//   input.begin_physics_step();                  // once per fixed step, before the readers
//   if (input.just_pressed("jump")) ...          // pressed since the previous step began
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/math/vec.h"

namespace talvor {

class InputMap {
public:
    static constexpr float DEFAULT_DEAD_ZONE = 0.2f;

    // Creating an action that exists keeps it (and its keys) as it is.
    void add_action(const std::string& name, float dead_zone = DEFAULT_DEAD_ZONE);
    bool has_action(const std::string& name) const { return _actions.count(name) != 0; }
    // Creates the action with the default dead zone when it does not exist yet.
    void add_key(const std::string& action, int scancode);
    float dead_zone(const std::string& name) const;

    // Physical key change; returns whether some action is bound to the key.
    bool key_event(int scancode, bool down);

    // Presses by code; strength is clamped to [0, 1]. 0 releases.
    void press(const std::string& name, float strength = 1.0f);
    void release(const std::string& name);
    // Lets go of everything (focus lost, pause).
    void release_all();

    // The larger of the keys' full strength and the strength pressed by code; 0 for an
    // unknown action.
    float strength(const std::string& name) const;
    bool pressed(const std::string& name) const;
    // Whether the action went from released to pressed between the two latest calls of
    // begin_physics_step(); a tap shorter than a step still counts once.
    bool just_pressed(const std::string& name) const;
    void begin_physics_step();

    // (positive x − negative x, positive y − negative y) with the dead-zone rule of the
    // negative x action (all four normally share one).
    Vec2f vector(const std::string& negative_x, const std::string& positive_x, const std::string& negative_y,
                 const std::string& positive_y) const;

private:
    struct Action {
        float dead_zone = DEFAULT_DEAD_ZONE;
        std::vector<int> keys;
        int keys_down = 0;
        float code_strength = 0.0f;
        bool pressed_since_step = false;
        bool just_pressed = false;
    };

    void _update_edge(Action& action, bool was_pressed);
    static float _strength(const Action& action);

    std::map<std::string, Action> _actions;
    std::map<int, bool> _key_down;
};

// A vector no longer than the dead zone is none; a longer one is rescaled so that the dead
// zone maps to 0 and length 1 stays 1; anything longer than 1 is cut to length 1.
Vec2f apply_dead_zone(Vec2f v, float dead_zone);

}  // namespace talvor
