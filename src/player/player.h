// One avatar in the world scene. The local one moves by its own physics (keyboard, mouse,
// touch or bot), reports its pose to the server at most CLIENT_SEND_RATE times a second and
// carries the camera; a remote one never runs physics and is drawn INTERP_DELAY in the past,
// between the two samples around that moment.
//
// Physics, the send policy and the interpolation are plain methods driven by explicit steps,
// so tests run them with a manual clock, a real InputMap and no window. The renderer is
// optional: without one the avatar keeps no instances or label.
//
//   Player p(services);
//   p.setup(id, name, /*local=*/true, pos, rot_y, look);
//   p.start();
//   p.physics_step(1.0 / 60);   // every fixed step
//   p.frame(up);                // every rendered frame: model and label
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/input/input_event.h"
#include "engine/math/color.h"
#include "engine/math/vec.h"
#include "engine/physics/kinematic_body.h"
#include "engine/physics/spring_arm.h"
#include "engine/render/renderer.h"
#include "shared/game_data.h"

namespace talvor {

class Clock;
class InputMap;

class Player {
public:
    static constexpr float MOUSE_SENSITIVITY = 0.004f;
    static constexpr float TOUCH_LOOK_SENSITIVITY = 0.006f;
    static constexpr float ZOOM_STEP = 0.6f;
    static constexpr float ZOOM_MIN = 2.0f;
    static constexpr float ZOOM_MAX = 15.0f;
    static constexpr float PITCH_MIN = -1.2f;
    static constexpr float PITCH_MAX = 0.3f;
    static constexpr float TURN_SPEED = 12.0f;
    static constexpr float CAMERA_HEIGHT = 1.6f;
    static constexpr double INTERP_DELAY = 0.1;
    static constexpr double IDLE_SEND_INTERVAL = 1.0;
    static constexpr size_t MAX_SNAPSHOTS = 30;

    // With JUMP_VELOCITY 5 m/s this gives a jump of about 1.3 m.
    static constexpr float GRAVITY = 9.8f;
    static constexpr float BODY_RADIUS = 0.35f;
    static constexpr float BODY_HEIGHT = 1.8f;
    static constexpr float START_PITCH = -0.35f;
    static constexpr float START_ARM_LENGTH = 6.0f;
    // Avatars' own capsules: not layer 1, so the local avatar walks through other players and
    // the camera arm (layer 1 only) is never pushed in by a passer-by.
    static constexpr uint32_t AVATAR_LAYER = 2u;
    static constexpr float LABEL_LIFT = 0.12f;
    static constexpr Color LOCAL_LABEL_TINT{1.0f, 0.85f, 0.35f, 1.0f};

    // The meshes every avatar shares, made once by the world scene.
    struct Meshes {
        Renderer::MeshId body = 0;
        Renderer::MeshId horn = 0;
    };

    // What an avatar reads and calls; owned by the world scene and outliving its avatars.
    struct Services {
        const Clock* clock = nullptr;        // arrival times of samples
        CollisionWorld* world = nullptr;     // the static bodies (layer 1) and the avatars' capsules
        Renderer* renderer = nullptr;        // null: nothing is drawn
        InputMap* input = nullptr;           // null: no keyboard or touch input
        Meshes meshes;
        bool bot_mode = false;
        std::function<void(Vec3f, double)> send_state;  // the session's report
        std::function<bool()> typing;                   // a text field has the keyboard
        std::function<void(bool)> capture_mouse;
    };

    explicit Player(const Services& services);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Takes the avatar out of the renderer and the collision world at once; what is left touches
    // nothing of the scene, so it may be destroyed later, even after the scene.
    void detach();

    // Before start(): identity, role, place, starting yaw and the packed look.
    void setup(int64_t id, const std::string& p_name, bool local, Vec3f pos, double rot_y, int64_t packed_look);
    // Label, appearance, role-specific set-up (camera or first sample).
    void start();

    void physics_step(double delta);
    // Local avatar, once per rendered frame: the camera at the end of the spring arm.
    void place_camera(Camera& camera) const;
    // Once per rendered frame: the model's and label's placement. camera_up is the view's up
    // vector, so the label stands above the head on screen.
    void frame(Vec3f camera_up = {0, 1, 0});

    void apply_look(Vec2f relative, float sensitivity);
    void apply_zoom(float amount);
    void apply_correction(Vec3f pos);
    void push_snapshot(Vec3f pos, double rot_y);
    // Mouse and wheel of the local avatar (AVATAR stage); true when consumed.
    bool handle_input(const InputEvent& event);
    // Ends a right-button look (focus lost, pause): the pointer is shown again.
    void release_mouse();

    // Faces the model at once, without walking (the next report sees the turn).
    void set_model_yaw(float yaw) { _model_yaw = wrap_angle(yaw); }

    // Label visibility set by the world scene's crowd rule (0 hides it).
    void set_label_alpha(float alpha);

    // Public identity, as the design names it.
    int64_t peer_id = 0;
    std::string player_name;
    bool is_local = false;
    GameData::Look look;

    Vec3f position() const { return _body.position; }
    Vec3f velocity() const { return _body.velocity; }
    bool on_floor() const { return _body.on_floor; }
    float model_yaw() const { return _model_yaw; }
    float pivot_yaw() const { return _pivot_yaw; }
    float pitch() const { return _pitch; }
    float arm_length() const { return _arm.length; }
    Vec3f pivot() const { return _body.position + Vec3f{0, CAMERA_HEIGHT, 0}; }
    Vec3f model_scale() const { return _model_scale; }
    Color body_color() const { return _body_color; }
    Color label_tint() const { return _label_tint; }
    const std::string& label_text() const { return _label_text; }
    bool has_horns() const { return _horns; }
    size_t snapshot_count() const { return _snapshot_count; }
    uint64_t corrections() const { return _corrections; }
    uint64_t reports() const { return _reports; }
    bool mouse_captured() const { return _mouse_captured; }
    LabelSet::LabelId label_id() const { return _label; }
    // Top of the head above the avatar's origin (scaled model).
    float head_height() const { return 2.03f * _model_scale.y; }
    // Where the label's text starts: above the head, lifted along the view's up so that the
    // text, drawn upward from here, never covers its own avatar.
    Vec3f label_anchor(Vec3f camera_up) const {
        return _body.position + Vec3f{0, head_height(), 0} + camera_up * LABEL_LIFT;
    }

    // Shorter-arc interpolation of angles; the result lies in (−π, π].
    static float lerp_angle(float from, float to, float weight);
    static float wrap_angle(float a);
    // 0.00 … 0.99 from the name, the same on every client.
    static float shade_of(const std::string& name);

private:
    struct Sample {
        double t = 0;
        Vec3f pos;
        float rot = 0;
    };

    void _local_physics(double delta);
    void _report(double delta);
    void _interpolate();
    void _build_appearance();
    void _remove_visuals();
    const Sample& _sample(size_t i) const { return _snapshots[(_snapshot_first + i) % MAX_SNAPSHOTS]; }
    double _now() const;

    const Services& _services;
    KinematicBody _body;
    CollisionWorld::BodyId _collider = 0;
    SpringArm _arm;
    float _model_yaw = 0.0f;
    float _pivot_yaw = 0.0f;
    float _pitch = START_PITCH;
    double _initial_rot = 0.0;
    Vec3f _model_scale{1, 1, 1};
    Color _body_color;
    Color _label_tint;
    std::string _label_text;
    bool _horns = false;
    bool _started = false;
    bool _detached = false;

    double _send_accum = 0.0;
    Vec3f _last_sent_pos;
    float _last_sent_rot = 0.0f;
    double _idle_accum = 0.0;
    double _bot_time = 0.0;

    // A ring of the newest samples, oldest first from _snapshot_first: no allocation per sample.
    std::array<Sample, MAX_SNAPSHOTS> _snapshots{};
    size_t _snapshot_first = 0;
    size_t _snapshot_count = 0;

    uint64_t _corrections = 0;
    uint64_t _reports = 0;
    bool _mouse_captured = false;

    Renderer::InstanceId _body_instance = 0;
    Renderer::InstanceId _horn_instances[2] = {0, 0};
    LabelSet::LabelId _label = 0;
    float _label_alpha = 1.0f;
    // Pose last given to the renderer, so an unmoved avatar leaves its batch untouched.
    Vec3f _drawn_pos{1e30f, 1e30f, 1e30f};
    float _drawn_yaw = 1e30f;
};

}  // namespace talvor
