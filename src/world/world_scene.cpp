/*
 * Builds the field, then keeps the avatars in step with the session and the screen. The
 * constructor fills _services, which each avatar is created with; start() makes the meshes, decor
 * and walls, subscribes to the session's events and spawns the local avatar from the login data.
 * From then on the events edit _players, while frame() places the camera, updates the avatars,
 * rates their labels and runs the HUD, in that order. _local is a bare pointer to an avatar owned
 * by _players and can be null, so it is tested before use.
 */
#include "world/world_scene.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/trigonometric.hpp>

#include "core/config.h"
#include "core/client_session.h"
#include "engine/gui/gui.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "engine/io/environment.h"
#include "engine/loop/frame_loop.h"
#include "engine/render/mesh_data.h"
#include "engine/render/renderer.h"
#include "engine/window/window.h"
#include "shared/game_data.h"

namespace talvor {

namespace {

// Flushed after each batch: stdout into a pipe or file is usually block buffered, and a reader
// would otherwise get the lines late.
void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

constexpr float DECOR_ROUGHNESS = 0.9f;
constexpr Color TRUNK_COLOR{0.4f, 0.27f, 0.16f};
constexpr Color CROWN_COLOR{0.18f, 0.42f, 0.2f};
constexpr Color ROCK_COLOR{0.48f, 0.48f, 0.5f};
constexpr float PLAZA_TOWARD[3] = {0.6f, 0.58f, 0.52f};
// The ground collider reaches past the walls, so nothing at the edge falls through.
constexpr float GROUND_HALF_EXTENT = WorldScene::WORLD_SIZE * 0.5f + 50.0f;

}  // namespace

WorldScene::WorldScene(ScreenContext& context) : _context(context), _hud(Hud::parts_of(context)) {
    _services.clock = &context.loop.clock();
    _services.world = &_world;
    _services.renderer = &context.renderer;
    _services.input = &context.input;
    _services.bot_mode = context.config.bot_mode;
    ClientSession& session = context.session;
    // The lambdas here capture the context's objects through local references, not the locals
    // themselves, so they stay valid after the constructor for as long as those objects live.
    _services.send_state = [&session](Vec3f pos, double rot_y) { session.send_state(pos, rot_y); };
    Gui& gui = context.gui;
    _services.typing = [&gui] { return gui.typing(); };
    Window& window = context.window;
    _services.capture_mouse = [&window](bool on) { window.set_mouse_captured(on); };
    _reporting = io::env_nonempty(context.config.environment(), REPORT_VARIABLE).has_value();
}

// The order matters. The exit line reads the correction count from _local, so it comes first. The
// handlers are cut before the avatars they reach are destroyed, and instances are removed before
// the meshes they draw.
WorldScene::~WorldScene() {
    if (_reporting && _started)
        print_lines({fmt::format("[İstemci] Çıkış: düzeltme {}", corrections_received())});
    _avatar_input.disconnect();
    _connections.clear();
    _local = nullptr;
    _players.clear();
    for (Renderer::InstanceId id : _static_instances) _context.renderer.remove_instance(id);
    for (Renderer::MeshId id : _meshes) _context.renderer.remove_mesh(id);
}

// Records the id so that the destructor frees the mesh. A mesh created on the renderer directly
// would outlive the scene.
Renderer::MeshId WorldScene::_make_mesh(const MeshData& data) {
    _meshes.push_back(_context.renderer.create_mesh(data));
    return _meshes.back();
}

void WorldScene::start() {
    // A second call does nothing; otherwise the decor would be built twice and each event handled
    // twice.
    if (_started) return;
    _started = true;
    // Every avatar shares these two meshes; its colour is per instance.
    _services.meshes.body = _make_mesh(MeshData::capsule(Player::BODY_RADIUS, Player::BODY_HEIGHT, 12, 4));
    _services.meshes.horn = _make_mesh(MeshData::cone(0.07f, 0.35f, 8));
    _build_decor();
    _build_boundaries();

    ClientSession& session = _context.session;
    _connections += session.player_spawned.connect(
        [this](int64_t id, const std::string& name, Vec3f pos, double rot, int64_t look) {
            spawn_player(id, name, pos, rot, look);
        });
    _connections += session.player_despawned.connect([this](int64_t id) { despawn_player(id); });
    _connections += session.snapshot_received.connect(
        [this](const std::vector<int32_t>& ids, const std::vector<Vec3f>& positions, const std::vector<float>& rotations) {
            on_snapshot(ids, positions, rotations);
        });
    _connections += session.position_corrected.connect([this](Vec3f pos) { on_position_corrected(pos); });
    _connections += session.party_changed.connect([this](const std::string&, const std::vector<std::string>& members) {
        // Replaces the whole set, so members who left drop out. _place_labels() looks names up
        // here, and a change shows at the next frame.
        _party = std::set<std::string>(members.begin(), members.end());
    });

    _local_id = session.layer().unique_id();
    // Without login data the avatar starts from the default values instead of failing.
    const ClientSession::LoginData data = session.login_data.value_or(ClientSession::LoginData{});
    spawn_player(_local_id, session.local_name, data.pos, data.rot, data.look, true);
    // Puts the camera at the avatar before the first frame. _local is still null if spawn_player()
    // found the id already taken.
    if (_local) _local->place_camera(_context.renderer.camera());
    _connections += _hud.touch_controls.look.connect([this](Vec2f relative) { touch_look(relative); });
    _connections += _hud.touch_controls.zoom.connect([this](float amount) { touch_zoom(amount); });

    _connections += _context.window.focus_lost.connect([this] {
        if (_local) _local->release_mouse();
    });
    _connections += _context.window.paused.connect([this] {
        if (_local) _local->release_mouse();
    });
    _avatar_input = _context.input_chain.add(InputStage::AVATAR, [this](const InputEvent& e) {
        return _local && _local->handle_input(e);
    });
}

void WorldScene::_build_decor() {
    Renderer& r = _context.renderer;
    _decor_meshes.trunk = _make_mesh(MeshData::cylinder(0.22f, 0.32f, 2.0f, 12));
    _decor_meshes.crown = _make_mesh(MeshData::cone(1.5f, 3.2f, 12));
    _decor_meshes.rock = _make_mesh(MeshData::sphere(1.0f, 2.0f, 8, 4));
    _decor_meshes.trunk_material = r.create_material(Material(TRUNK_COLOR, DECOR_ROUGHNESS));
    _decor_meshes.crown_material = r.create_material(Material(CROWN_COLOR, DECOR_ROUGHNESS));
    _decor_meshes.rock_material = r.create_material(Material(ROCK_COLOR, DECOR_ROUGHNESS));
    _world.add_ground(GROUND_HALF_EXTENT, CollisionWorld::LAYER_1);

    const auto plaza = _make_mesh(MeshData::cylinder(Decor::PLAZA_RADIUS, Decor::PLAZA_RADIUS, 0.1f, 48));
    for (int race = 0; race < GameData::race_count(); ++race) {
        const auto& c = GameData::RACES[static_cast<size_t>(race)].color;
        // Each channel moves 60% of the way from the race's colour to PLAZA_TOWARD: a red of 1.0
        // becomes 1.0 + (0.6 - 1.0) * 0.6 = 0.76.
        const Material m(Color{c.r + (PLAZA_TOWARD[0] - c.r) * 0.6f, c.g + (PLAZA_TOWARD[1] - c.g) * 0.6f,
                               c.b + (PLAZA_TOWARD[2] - c.b) * 0.6f},
                         DECOR_ROUGHNESS);
        const Vec3f spawn = GameData::spawn_point(race);
        Transform t;
        // Half the disc's 0.1 height, so it rests on y = 0. It gets no collider; avatars stand on
        // the ground beneath.
        t.position = {spawn.x, 0.05f, spawn.z};
        _static_instances.push_back(r.add_instance(plaza, r.create_material(m), t.matrix()));
    }

    _decor = Decor::generate();
    for (const DecorItem& item : _decor) {
        if (item.tree) _add_tree(item);
        else _add_rock(item);
    }
}

// At scale 1 the trunk is 2 high and centred at 1, so it spans 0 to 2; the crown is 3.2 high and
// centred at 3.4, so it spans 1.8 to 5 and hides the trunk's top. Only the trunk collides, as a
// cylinder of its wider radius. Change the mesh sizes in _build_decor() and these numbers
// together.
void WorldScene::_add_tree(const DecorItem& item) {
    Renderer& r = _context.renderer;
    const float s = item.scale;
    _world.add_cylinder({item.position.x, s, item.position.z}, 0.32f * s, 2.0f * s, CollisionWorld::LAYER_1);
    Transform t;
    t.scale = {s, s, s};
    t.position = {item.position.x, s, item.position.z};
    _static_instances.push_back(r.add_instance(_decor_meshes.trunk, _decor_meshes.trunk_material, t.matrix()));
    t.position = {item.position.x, 3.4f * s, item.position.z};
    _static_instances.push_back(r.add_instance(_decor_meshes.crown, _decor_meshes.crown_material, t.matrix()));
}

// The unit sphere is flattened to 0.6 and sunk: at scale 1 it spans -0.3 to 0.9. The collider has
// the same centre, radius and height, 1.2, but is a cylinder, so it is fuller than the drawn rock
// near the top.
void WorldScene::_add_rock(const DecorItem& item) {
    Renderer& r = _context.renderer;
    const float s = item.scale;
    _world.add_cylinder({item.position.x, 0.3f * s, item.position.z}, s, 1.2f * s, CollisionWorld::LAYER_1);
    Transform t;
    t.position = {item.position.x, 0.3f * s, item.position.z};
    t.scale = {s, 0.6f * s, s};
    _static_instances.push_back(r.add_instance(_decor_meshes.rock, _decor_meshes.rock_material, t.matrix()));
}

// Colliders only, with nothing drawn for them here. Each box is 1 m thick and centred on the
// field's edge, so the inner faces lie at 199.5 m.
void WorldScene::_build_boundaries() {
    const float half = WORLD_SIZE * 0.5f, h = WALL_HEIGHT;
    _world.add_box({0, h * 0.5f, -half}, {WORLD_SIZE, h, 1}, CollisionWorld::LAYER_1);
    _world.add_box({0, h * 0.5f, half}, {WORLD_SIZE, h, 1}, CollisionWorld::LAYER_1);
    _world.add_box({-half, h * 0.5f, 0}, {1, h, WORLD_SIZE}, CollisionWorld::LAYER_1);
    _world.add_box({half, h * 0.5f, 0}, {1, h, WORLD_SIZE}, CollisionWorld::LAYER_1);
}

void WorldScene::spawn_player(int64_t id, const std::string& p_name, Vec3f pos, double rot_y, int64_t look, bool local) {
    // A repeated id keeps the existing avatar, with its old name and position.
    if (_players.count(id)) return;
    auto p = std::make_unique<Player>(_services);
    p->setup(id, p_name, local, pos, rot_y, look);
    p->start();
    // Stays valid when the unique_ptr moves into the map below, because the object itself does not
    // move.
    if (local) _local = p.get();
    // Measured with the label's own font once the GUI has one; estimated before.
    Vec2f size = _context.gui.label_size(p->label_text());
    if (size.x <= 0.0f) size = LabelCrowd::text_size(p->label_text(), Gui::FONT_SIZE);
    _players.emplace(id, Avatar{std::move(p), size});
}

void WorldScene::despawn_player(int64_t id) {
    auto it = _players.find(id);
    if (it == _players.end()) return;
    // Cleared before ownership is handed on, so no later input or correction reaches an avatar
    // that is going away.
    if (it->second.player.get() == _local) _local = nullptr;
    // Out of the scene at once; the object itself is destroyed at the end of the frame.
    it->second.player->detach();
    _context.loop.release_later(std::move(it->second.player));
    _players.erase(it);
}

void WorldScene::on_snapshot(const std::vector<int32_t>& ids, const std::vector<Vec3f>& positions,
                             const std::vector<float>& rotations) {
    // Lists of unequal length are cut to the shortest, which keeps the indexing in range.
    const size_t n = std::min({ids.size(), positions.size(), rotations.size()});
    for (size_t i = 0; i < n; ++i) {
        // The local avatar takes no snapshots; the server moves it through
        // on_position_corrected(). Ids without an avatar are ignored, as only a spawn event
        // creates one.
        if (ids[i] == _local_id) continue;
        auto it = _players.find(ids[i]);
        if (it != _players.end()) it->second.player->push_snapshot(positions[i], rotations[i]);
    }
}

void WorldScene::on_position_corrected(Vec3f pos) {
    if (_local) _local->apply_correction(pos);
}

void WorldScene::touch_look(Vec2f relative) {
    if (_local) _local->apply_look(relative, Player::TOUCH_LOOK_SENSITIVITY);
}

void WorldScene::touch_zoom(float amount) {
    if (_local) _local->apply_zoom(amount);
}

Player* WorldScene::local_player() { return _local; }

Player* WorldScene::player(int64_t id) {
    auto it = _players.find(id);
    return it == _players.end() ? nullptr : it->second.player.get();
}

uint64_t WorldScene::corrections_received() const { return _local ? _local->corrections() : 0; }

void WorldScene::physics_step(double delta) {
    for (auto& [id, a] : _players) a.player->physics_step(delta);
}

void WorldScene::frame(double delta) {
    Camera& camera = _context.renderer.camera();
    if (_local) _local->place_camera(camera);
    Vec3f up{0, 1, 0};
    const Vec3f forward = camera.target - camera.eye;
    const Vec3f side = glm::cross(forward, up);
    // Tilts up to match the camera: forward (0, -1, -1) gives side (1, 0, 0) and up (0, 0.71,
    // -0.71). Looking straight up or down makes side almost zero, and normalizing that would give
    // NaN, so world up is kept.
    if (glm::dot(side, side) > 1e-8f) up = glm::normalize(glm::cross(side, forward));
    for (auto& [id, a] : _players) a.player->frame(up);
    _place_labels(up);
    _hud.frame(delta);
    if (_reporting && _context.loop.clock().now_ms() >= _next_report_ms) {
        // Counted from now, not from the missed deadline, so a long stall is followed by one
        // report and not a burst.
        _next_report_ms = _context.loop.clock().now_ms() + REPORT_INTERVAL_MS;
        print_lines(report_lines());
    }
}

std::vector<std::string> WorldScene::labelled_names() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < _label_players.size() && i < _label_entries.size(); ++i) {
        const Player& p = *_label_players[i];
        if (!p.is_local && _label_entries[i].in_view && _label_entries[i].alpha > 0.0f) names.push_back(p.player_name);
    }
    return names;
}

// Not a plain query: it advances _reported_chat, so chat lines returned to one caller are missing
// from the next report.
std::vector<std::string> WorldScene::report_lines() {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("[İstemci] Durum: {} | düzeltme {}", _hud.status_text(), corrections_received()));
    std::vector<std::string> names;
    for (const auto& [id, a] : _players)
        if (!a.player->is_local) names.push_back(a.player->player_name);
    lines.push_back(fmt::format("[İstemci] Görünen {} (etiketli {}): {}", names.size(), labelled_names().size(),
                                fmt::join(names, ", ")));
    const RichLog& log = _hud.chat_log();
    for (; _reported_chat < log.paragraph_count(); ++_reported_chat) {
        std::string text;
        // Spans are joined into one string, and trailing newlines are dropped because
        // print_lines() adds its own.
        for (const TextSpan& span : log.paragraph_spans(_reported_chat)) text += span.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back("[İstemci] Sohbet: " + text);
    }
    return lines;
}

void WorldScene::_place_labels(Vec3f up) {
    const Camera& c = _context.renderer.camera();
    // The same projection the labels are drawn with, in the GUI's window units.
    const Viewport view = _context.window.viewport();
    // A viewport without size falls back to 1280 by 720, which avoids a division by zero in the
    // aspect ratio.
    const float width = static_cast<float>(view.width > 0 ? view.width : 1280);
    const float height = static_cast<float>(view.height > 0 ? view.height : 720);
    const glm::mat4 vp = glm::perspective(glm::radians(c.fov_y_degrees), width / height, c.near_plane, c.far_plane) *
                         glm::lookAt(c.eye, c.target, Vec3f{0, 1, 0});
    _label_entries.clear();
    _label_players.clear();
    for (auto& [id, a] : _players) {
        Player& p = *a.player;
        LabelCrowd::Entry e;
        e.distance = glm::length(p.position() - c.eye);
        e.keep = p.is_local || _party.count(p.player_name) != 0;
        e.size = a.label_size;
        const glm::vec4 clip = vp * glm::vec4(p.label_anchor(up), 1.0f);
        // For a perspective projection w is the depth in front of the camera. Points behind it or
        // almost at it are dropped before the division, which would mirror them or throw them far
        // off.
        e.in_view = clip.w > 0.05f;
        if (e.in_view) {
            // Maps -1..1 to pixels with y pointing down: at 1280 by 720, the centre (0, 0) lands
            // on (640, 360) and the top edge, y = 1, on 0.
            e.anchor = {(clip.x / clip.w * 0.5f + 0.5f) * width, (0.5f - clip.y / clip.w * 0.5f) * height};
            // The anchor is the text's bottom centre, so a label has left the top once y reaches
            // 0, but the bottom only a full text height below the edge. The sides allow a whole
            // width, more than the half that can still show.
            e.in_view = e.anchor.x > -e.size.x && e.anchor.x < width + e.size.x && e.anchor.y > 0 &&
                        e.anchor.y < height + e.size.y;
        }
        // Added even when out of view: the two lists must share indices, and apply() then sets
        // such a label's alpha to 0.
        _label_entries.push_back(e);
        _label_players.push_back(&p);
    }
    _crowd.apply(_label_entries);
    for (size_t i = 0; i < _label_players.size(); ++i) _label_players[i]->set_label_alpha(_label_entries[i].alpha);
}

void WorldScene::build_gui() {
    _hud.build_gui();
}

}  // namespace talvor
