// The world scene: the walled 400 m field with its seeded trees and rocks and a plaza at each
// race's spawn point, the local avatar made from the login acceptance, and the other players'
// avatars made, moved and removed as the session's replication events arrive.
//
// The server knows nothing of the decor: avatars collide with it only here. Everything the
// scene adds to the renderer is taken out again when the scene goes, since the renderer
// outlives every screen.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/events/signal.h"
#include "engine/physics/collision_world.h"
#include "player/player.h"
#include "ui/hud.h"
#include "ui/screen.h"
#include "world/decor.h"
#include "world/label_crowd.h"

namespace talvor {

class WorldScene : public Screen {
public:
    static constexpr float WORLD_SIZE = Decor::WORLD_SIZE;
    static constexpr unsigned DECOR_SEED = Decor::DECOR_SEED;
    static constexpr int DECOR_COUNT = Decor::DECOR_COUNT;
    static constexpr float SPAWN_CLEAR_RADIUS = Decor::SPAWN_CLEAR_RADIUS;
    static constexpr float WALL_HEIGHT = 10.0f;

    explicit WorldScene(ScreenContext& context);
    ~WorldScene() override;

    void start() override;
    void frame(double delta) override;
    void physics_step(double delta) override;
    void build_gui() override;

    // The touch controls' gestures (joined to the HUD's touch controls), for the local avatar's camera.
    void touch_look(Vec2f relative);
    void touch_zoom(float amount);

    Hud& hud() { return _hud; }

    // --- state, for the HUD, the client's exit line and tests -------------------------------
    Player* local_player();
    Player* player(int64_t id);
    size_t player_count() const { return _players.size(); }
    int64_t local_id() const { return _local_id; }
    const std::vector<DecorItem>& decor() const { return _decor; }
    // Corrections the server sent the local avatar since the scene started.
    uint64_t corrections_received() const;
    CollisionWorld& collision_world() { return _world; }
    // Names of the other avatars whose labels the last frame showed, in id order.
    std::vector<std::string> labelled_names() const;

    // The report for outside observers (TLV_CLIENT_REPORT set and not empty): once a second
    // the HUD's status line with the correction count, the other avatars in the scene (and how
    // many labels show), and each chat-log line not reported yet; one last status line when the scene goes.
    static constexpr const char* REPORT_VARIABLE = "TLV_CLIENT_REPORT";
    static constexpr int64_t REPORT_INTERVAL_MS = 1000;
    std::vector<std::string> report_lines();

    // The session's events, as the scene handles them.
    void spawn_player(int64_t id, const std::string& p_name, Vec3f pos, double rot_y, int64_t look, bool local = false);
    void despawn_player(int64_t id);
    void on_snapshot(const std::vector<int32_t>& ids, const std::vector<Vec3f>& positions,
                     const std::vector<float>& rotations);
    void on_position_corrected(Vec3f pos);

private:
    void _build_decor();
    void _build_boundaries();
    void _add_tree(const DecorItem& item);
    void _add_rock(const DecorItem& item);
    void _place_labels(Vec3f up);
    Renderer::MeshId _make_mesh(const MeshData& data);

    ScreenContext& _context;
    Hud _hud;
    CollisionWorld _world;
    Player::Services _services;
    struct Avatar {
        std::unique_ptr<Player> player;
        Vec2f label_size;  // pixels, measured once
    };
    std::map<int64_t, Avatar> _players;
    int64_t _local_id = 0;
    Player* _local = nullptr;
    std::vector<DecorItem> _decor;
    // Made once per scene and shared by every tree and rock.
    struct DecorMeshes {
        Renderer::MeshId trunk = 0, crown = 0, rock = 0;
        Renderer::MaterialId trunk_material = 0, crown_material = 0, rock_material = 0;
    } _decor_meshes;
    std::vector<Renderer::InstanceId> _static_instances;
    std::vector<Renderer::MeshId> _meshes;  // every mesh the scene made, freed with it
    std::set<std::string> _party;
    LabelCrowd _crowd;
    std::vector<LabelCrowd::Entry> _label_entries;
    std::vector<Player*> _label_players;
    ConnectionSet _connections;
    Connection _avatar_input;
    bool _started = false;
    bool _reporting = false;
    int64_t _next_report_ms = 0;
    size_t _reported_chat = 0;
};

}  // namespace talvor
