/*
 * Moves one avatar and keeps its collision capsule, model and label in step with it. setup()
 * stores who it is and start() builds everything from that, so they run in this order. After that
 * physics_step() either moves the local body from input and reports its pose, or places a remote
 * one between buffered samples. Both paths end in the same body position and model yaw, which
 * frame() hands to the renderer and place_camera() uses for the view. World, renderer, clock and
 * input may each be null, and the steps that need them are then skipped or replaced.
 */
#include "player/player.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/gtc/constants.hpp>

#include "engine/input/input_map.h"
#include "engine/loop/clock.h"
#include "engine/text/string_hash.h"
#include "shared/game_constants.h"

namespace talvor {

namespace {

constexpr float TWO_PI = glm::two_pi<float>();
constexpr float PI = glm::pi<float>();
constexpr float BODY_CENTRE_Y = Player::BODY_HEIGHT * 0.5f;
// Neutral colour for a race number outside the catalogue.
constexpr Color UNKNOWN_RACE_COLOR{0.7f, 0.7f, 0.7f, 1.0f};
constexpr Color HORN_COLOR{0.25f, 0.2f, 0.18f, 1.0f};

// The check comes first because race indexes RACES directly.
Color race_color(int race) {
    if (!GameData::is_valid_race(race)) return UNKNOWN_RACE_COLOR;
    const auto& c = GameData::RACES[static_cast<size_t>(race)].color;
    return {c.r, c.g, c.b, 1.0f};
}

}  // namespace

float Player::wrap_angle(float a) {
    a = std::fmod(a, TWO_PI);
    if (a > PI) a -= TWO_PI;
    if (a <= -PI) a += TWO_PI;
    return a;
}

float Player::lerp_angle(float from, float to, float weight) {
    return wrap_angle(from + wrap_angle(to - from) * weight);
}

// The last two decimal digits of the hash become the fraction: a hash ending in 37 gives 0.37.
float Player::shade_of(const std::string& name) {
    return static_cast<float>(text::string_hash(name) % 100u) / 100.0f;
}

Player::Player(const Services& services) : _services(services) {
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite last position makes the distance in _report() infinite, so the first filled slot
    // sends even if the avatar never moved.
    _last_sent_pos = {inf, inf, inf};
    _body.radius = BODY_RADIUS;
    _body.height = BODY_HEIGHT;
    _arm.length = START_ARM_LENGTH;
    _arm.mask = CollisionWorld::LAYER_1;
}

Player::~Player() { detach(); }

// Runs once, from the owner or from the destructor. The services must still exist on that first
// run; afterwards the flag keeps the destructor away from them.
void Player::detach() {
    if (_detached) return;
    _detached = true;
    _remove_visuals();
    if (_collider && _services.world) _services.world->remove(_collider);
    _collider = 0;
    release_mouse();
}

void Player::setup(int64_t id, const std::string& p_name, bool local, Vec3f pos, double rot_y, int64_t packed_look) {
    peer_id = id;
    player_name = p_name;
    is_local = local;
    _body.position = pos;
    _initial_rot = rot_y;
    // Only the low 12 bits carry the look; anything above them is dropped before unpacking.
    look = GameData::unpack_look(static_cast<int>(packed_look & 0xFFF));
}

// The order matters: _build_appearance() sets the model scale that head_height() needs for the
// label, and the capsule must exist before the body and the arm are given its id.
void Player::start() {
    if (_started) return;
    _started = true;
    _label_text = player_name + "\n" + std::string(GameData::class_name_of(look.cls));
    const Color rc = race_color(look.race);
    // Moves each channel 35% of the way to white: 0.7 becomes 0.7 + 0.3 × 0.35 = 0.805.
    _label_tint = {rc.r + (1.0f - rc.r) * 0.35f, rc.g + (1.0f - rc.g) * 0.35f, rc.b + (1.0f - rc.b) * 0.35f, 1.0f};
    _model_yaw = wrap_angle(static_cast<float>(_initial_rot));
    _build_appearance();
    if (_services.world) _collider = _services.world->add_capsule(_body.position, BODY_RADIUS, BODY_HEIGHT, AVATAR_LAYER);
    if (is_local) {
        _body.mask = CollisionWorld::LAYER_1;
        _body.self = _collider;
        _label_tint = LOCAL_LABEL_TINT;
        _arm.exclude = _collider;
        _pitch = START_PITCH;
        _pivot_yaw = static_cast<float>(_initial_rot);
    } else {
        _body.mask = 0;
        // The starting pose becomes the first sample, so _interpolate() has something to show
        // before a snapshot arrives.
        push_snapshot(_body.position, _initial_rot);
    }
    if (Renderer* r = _services.renderer) {
        _label = r->labels().add(_label_text, _body.position + Vec3f{0, head_height(), 0}, _label_tint);
    }
}

void Player::_build_appearance() {
    const float shade = shade_of(player_name);
    const Color rc = race_color(look.race);
    // Two avatars of one race differ by their name's shade: 0.00 keeps 85% of the race colour,
    // 0.99 about 60%.
    const float dark = 1.0f - (0.15f + 0.25f * shade);
    _body_color = {rc.r * dark, rc.g * dark, rc.b * dark, 1.0f};
    const float size = look.gender == GameData::GENDER_KADIN ? 0.95f : 1.0f;
    if (look.race == GameData::RACE_ELVAN) {
        _model_scale = Vec3f{0.9f, 1.06f, 0.9f} * size;
        _horns = false;
    } else {
        _model_scale = Vec3f{1.08f, 1.0f, 1.08f} * size;
        _horns = true;
    }
    // Colour, scale and horns are settled above this point, so their getters answer without a
    // renderer too.
    Renderer* r = _services.renderer;
    if (!r) return;
    auto& batches = r->instances();
    // The instance starts with an identity transform; the first frame() places it, since the drawn
    // pose starts at a value no avatar has.
    _body_instance = batches.add(_services.meshes.body, Material(_body_color, 0.9f),
                                 Transform{}.matrix());
    if (_horns) {
        for (auto& horn : _horn_instances)
            horn = batches.add(_services.meshes.horn, Material(HORN_COLOR, 0.9f),
                               Transform{}.matrix());
    }
}

void Player::_remove_visuals() {
    Renderer* r = _services.renderer;
    if (!r) return;
    if (_body_instance) r->instances().remove(_body_instance);
    for (auto& horn : _horn_instances)
        if (horn) r->instances().remove(horn);
    if (_label) r->labels().remove(_label);
    // Zero means no instance or label, so a second call removes nothing.
    _body_instance = 0;
    _horn_instances[0] = _horn_instances[1] = 0;
    _label = 0;
}

double Player::_now() const {
    return _services.clock ? static_cast<double>(_services.clock->now_us()) / 1e6 : 0.0;
}

void Player::physics_step(double delta) {
    if (is_local) _local_physics(delta);
    else _interpolate();
    // The capsule follows the body after either kind of step, so the world sees remote avatars
    // where they are drawn, not where their newest sample lies.
    if (_collider && _services.world) _services.world->set_position(_collider, _body.position);
}

void Player::_local_physics(double delta) {
    const float dt = static_cast<float>(delta);
    // on_floor still holds the result of the previous move here, as the slide comes later in this
    // step.
    if (!_body.on_floor) _body.velocity.y -= GRAVITY * dt;

    Vec2f input{0, 0};
    bool jump = false;
    if (_services.bot_mode) {
        _bot_time += delta;
        // A unit vector turning at 0.5 rad/s, so the bot walks a circle and closes it in 4π, about
        // 12.6 seconds.
        input = {static_cast<float>(std::cos(0.5 * _bot_time)), static_cast<float>(std::sin(0.5 * _bot_time))};
    } else if (_services.input && !(_services.typing && _services.typing())) {
        const InputMap& in = *_services.input;
        input = {in.strength("move_right") - in.strength("move_left"), in.strength("move_back") - in.strength("move_forward")};
        // The dead zone applies to the length of the combined vector, with the value of move_left
        // standing for all four directions.
        if (glm::length(input) <= in.dead_zone("move_left")) input = {0, 0};
        jump = in.just_pressed("jump");
    }

    if (jump && _body.on_floor) _body.velocity.y = static_cast<float>(GameConstants::JUMP_VELOCITY);

    // (x, 0, y) turned about the vertical by the camera's yaw: forward is away from the camera.
    const float c = std::cos(_pivot_yaw), s = std::sin(_pivot_yaw);
    // With yaw 0, forward (0, −1) gives (0, 0, −1); with yaw π/2 it gives (−1, 0, 0). The facing
    // angle computed below then equals the camera's yaw in both cases.
    Vec3f dir{input.x * c + input.y * s, 0.0f, -input.x * s + input.y * c};
    if (glm::dot(dir, dir) > 0.0001f) {
        // Normalising keeps diagonals from being faster, and also means a half-tilted stick walks
        // at full speed.
        dir = glm::normalize(dir);
        const float speed = static_cast<float>(GameConstants::MOVE_SPEED);
        _body.velocity.x = dir.x * speed;
        _body.velocity.z = dir.z * speed;
        const float target = std::atan2(-dir.x, -dir.z);
        // At 1/60 s each step closes 12/60 = 20% of the remaining angle. The cap at 1 keeps a step
        // longer than 1/12 s from turning past the target.
        _model_yaw = lerp_angle(_model_yaw, target, std::min(1.0f, TURN_SPEED * dt));
    } else {
        _body.velocity.x = 0.0f;
        _body.velocity.z = 0.0f;
    }

    if (_services.world) {
        _body.move_and_slide(*_services.world, dt);
    } else {
        _body.position += _body.velocity * dt;
    }
    _report(delta);
}

// Sends at most one report per call, even when delta covers several slots. A filled slot is used
// up whether or not it sends.
void Player::_report(double delta) {
    constexpr double SLOT = 1.0 / GameConstants::CLIENT_SEND_RATE;
    _send_accum += delta;
    // A hair of tolerance: three 1/60 s steps must fill one 1/20 s slot despite rounding.
    if (_send_accum + 1e-9 < SLOT) return;
    // The remainder is kept, so uneven steps do not slow the average rate.
    _send_accum = std::fmod(_send_accum, SLOT);
    // A sum a hair below SLOT passes the test above, yet fmod returns it almost whole. Left in
    // place it would fill the next slot at once.
    if (_send_accum + 1e-9 >= SLOT) _send_accum = 0.0;
    _idle_accum += SLOT;
    const Vec3f d = _body.position - _last_sent_pos;
    // The limits are 0.01 units of distance (compared squared) and 0.01 rad. Both are measured
    // from the last report sent, so a slow drift adds up until it is sent. The negated comparison
    // also counts a NaN distance as movement.
    const bool moved = !(glm::dot(d, d) <= 0.0001f) || std::fabs(wrap_angle(_model_yaw - _last_sent_rot)) > 0.01f;
    // A still avatar repeats its pose once the idle slots add up to IDLE_SEND_INTERVAL: 20 slots
    // of 0.05 s make 1 s.
    if (!moved && _idle_accum + 1e-9 < IDLE_SEND_INTERVAL) return;
    _idle_accum = 0.0;
    _last_sent_pos = _body.position;
    _last_sent_rot = _model_yaw;
    ++_reports;
    if (_services.send_state) _services.send_state(_body.position, _model_yaw);
}

void Player::apply_look(Vec2f relative, float sensitivity) {
    _pivot_yaw = wrap_angle(_pivot_yaw - relative.x * sensitivity);
    _pitch = std::clamp(_pitch - relative.y * sensitivity, PITCH_MIN, PITCH_MAX);
}

void Player::apply_zoom(float amount) { _arm.length = std::clamp(_arm.length + amount, ZOOM_MIN, ZOOM_MAX); }

// Dropping the velocity keeps the old motion from carrying on from the new place, and the capsule
// moves now rather than at the next step.
void Player::apply_correction(Vec3f pos) {
    _body.position = pos;
    _body.velocity = {0, 0, 0};
    ++_corrections;
    if (_collider && _services.world) _services.world->set_position(_collider, _body.position);
}

void Player::push_snapshot(Vec3f pos, double rot_y) {
    // Samples carry their arrival time on the local clock, the same clock _interpolate() reads.
    const Sample s{_now(), pos, static_cast<float>(rot_y)};
    if (_snapshot_count < MAX_SNAPSHOTS) {
        _snapshots[(_snapshot_first + _snapshot_count) % MAX_SNAPSHOTS] = s;
        ++_snapshot_count;
    } else {
        // Full: the newest takes the oldest's place.
        _snapshots[_snapshot_first] = s;
        _snapshot_first = (_snapshot_first + 1) % MAX_SNAPSHOTS;
    }
}

void Player::_interpolate() {
    if (_snapshot_count == 0) return;
    const double render_time = _now() - INTERP_DELAY;
    // Drops the oldest sample while its successor is also due. With samples at 1.00, 1.05 and 1.10
    // and a render time of 1.07, 1.00 goes and the weight between the other two is 0.4.
    while (_snapshot_count >= 2 && _sample(1).t <= render_time) {
        _snapshot_first = (_snapshot_first + 1) % MAX_SNAPSHOTS;
        --_snapshot_count;
    }
    const Sample& a = _sample(0);
    // With a single sample left the avatar holds that pose; nothing is extrapolated.
    if (_snapshot_count == 1) {
        _body.position = a.pos;
        _model_yaw = wrap_angle(a.rot);
        return;
    }
    const Sample& b = _sample(1);
    // Two samples that arrive at the same instant would otherwise divide by zero.
    const double span = std::max(b.t - a.t, 0.0001);
    const float w = static_cast<float>(std::clamp((render_time - a.t) / span, 0.0, 1.0));
    _body.position = a.pos + (b.pos - a.pos) * w;
    _model_yaw = lerp_angle(a.rot, b.rot, w);
}

void Player::release_mouse() {
    if (!_mouse_captured) return;
    // Cleared before the callback, so a nested or repeated call does nothing.
    _mouse_captured = false;
    if (_services.capture_mouse) _services.capture_mouse(false);
}

bool Player::handle_input(const InputEvent& e) {
    if (!is_local) return false;
    // The release ends a look even where the GUI wants the pointer, or the capture would stick.
    if (e.type == InputEvent::Type::MOUSE_BUTTON && e.button == 3 && !e.down && _mouse_captured) {
        release_mouse();
        return true;
    }
    if (e.gui_captured) return false;
    switch (e.type) {
    case InputEvent::Type::MOUSE_BUTTON:
        if (e.button != 3) return false;
        if (e.down && !_mouse_captured) {
            _mouse_captured = true;
            if (_services.capture_mouse) _services.capture_mouse(true);
        }
        // Right-button events are consumed even when the capture state does not change.
        return true;
    case InputEvent::Type::MOUSE_WHEEL:
        if (e.wheel > 0) apply_zoom(-ZOOM_STEP);
        else if (e.wheel < 0) apply_zoom(ZOOM_STEP);
        return e.wheel != 0;
    case InputEvent::Type::MOUSE_MOTION:
        if (!_mouse_captured) return false;
        apply_look(e.relative, MOUSE_SENSITIVITY);
        return true;
    default:
        return false;
    }
}

void Player::set_label_alpha(float alpha) {
    if (alpha == _label_alpha) return;
    _label_alpha = alpha;
    if (Renderer* r = _services.renderer; r && _label) {
        r->labels().set_visible(_label, alpha > 0.0f);
        r->labels().set_tint(_label, Color{_label_tint.r, _label_tint.g, _label_tint.b, alpha});
    }
}

void Player::place_camera(Camera& camera) const {
    const Vec3f p = pivot();
    camera.target = p;
    camera.eye = _services.world ? _arm.camera_position(*_services.world, p, _pivot_yaw, _pitch)
                                 : p + arm_direction(_pivot_yaw, _pitch) * _arm.length;
}

void Player::frame(Vec3f camera_up) {
    Renderer* r = _services.renderer;
    if (!r) return;
    // The label is placed before the early return because its anchor also depends on camera_up,
    // which can change while the avatar stands still.
    if (_label) r->labels().set_position(_label, label_anchor(camera_up));
    if (_body.position == _drawn_pos && _model_yaw == _drawn_yaw) return;
    _drawn_pos = _body.position;
    _drawn_yaw = _model_yaw;
    Transform model;
    model.position = _body.position;
    model.yaw = _model_yaw;
    model.scale = _model_scale;
    const auto m = model.matrix();
    Transform body_part;
    body_part.position = {0, BODY_CENTRE_Y, 0};
    // Part offsets are in model space: multiplied on the right, they turn, move and scale with the
    // avatar.
    if (_body_instance) r->instances().set_transform(_body_instance, m * body_part.matrix());
    for (int i = 0; i < 2; ++i) {
        if (!_horn_instances[i]) continue;
        // Mirrors the pair: x is −0.16 and 0.16, and tilt_z 0.35 and −0.35.
        const float side = i == 0 ? -1.0f : 1.0f;
        Transform horn;
        horn.position = {0.16f * side, 1.85f, 0};
        horn.tilt_x = -0.3f;
        horn.tilt_z = -0.35f * side;
        r->instances().set_transform(_horn_instances[i], m * horn.matrix());
    }
}

}  // namespace talvor
