// The 3D renderer: a sky, a ground plane at height 0, and instanced primitive meshes lit by
// one directional light plus ambient, with distance fog. Needs a current GL 3.3 core
// context (the Window's) for init() and render(); everything else is plain data.
//
// Destroy it before the Window whose context it used.
//
// Draw calls per frame: 1 sky + 1 ground + 1 per mesh that has visible instances.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "engine/math/color.h"
#include "engine/math/viewport.h"
#include "engine/render/instance_batches.h"
#include "engine/render/label_set.h"
#include "engine/render/mesh_data.h"

namespace talvor {

struct Camera {
    Vec3f eye{0, 2, 6};
    Vec3f target{0, 1, 0};
    float fov_y_degrees = 70.0f;
    float near_plane = 0.05f;
    float far_plane = 1200.0f;
};

// Colours are opaque: their alpha is not used.
struct Environment {
    Color sky_top{0.30f, 0.50f, 0.82f};
    Color sky_horizon{0.70f, 0.80f, 0.90f};  // also the fog colour
    Color ground_color{0.32f, 0.50f, 0.26f};
    float ground_size = 1000.0f;             // edge of the square ground, metres
    Vec3f light_direction{-0.45f, -0.8f, -0.35f};  // the way the light travels
    Color light_color{1.0f, 0.96f, 0.88f};
    Color ambient{0.38f, 0.40f, 0.46f};
    float fog_start = 60.0f;
    float fog_end = 320.0f;
};

struct RenderStats {
    int draw_calls = 0;
    int instances = 0;
    int triangles = 0;
};

class Renderer {
public:
    using MeshId = InstanceBatches::MeshId;
    using InstanceId = InstanceBatches::InstanceId;
    using MaterialId = uint32_t;

    Renderer();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Compiles the shaders and uploads the meshes made so far; false when GL is not usable
    // (detail: the shader log).
    bool init(std::string* detail = nullptr);
    bool ready() const;

    // Before init the mesh is kept and uploaded by init.
    MeshId create_mesh(const MeshData& mesh);
    // Frees the mesh's GPU buffers (or its pending copy). Remove its instances first: any left
    // are no longer drawn. Ids are never reused, so a stale id stays harmless.
    void remove_mesh(MeshId mesh);
    size_t mesh_count() const;  // meshes made and not removed, the ground's included
    MaterialId create_material(const Material& material);
    const Material& material(MaterialId id) const;

    InstanceId add_instance(MeshId mesh, MaterialId material, const glm::mat4& transform);
    void set_transform(InstanceId id, const glm::mat4& transform);
    void set_instance_material(InstanceId id, MaterialId material);
    void set_visible(InstanceId id, bool visible);
    void remove_instance(InstanceId id);

    InstanceBatches& instances();
    LabelSet& labels();
    Environment& environment();
    Camera& camera();

    // For a view of the given aspect (drawable pixels or window units: only the ratio counts).
    glm::mat4 view_projection(int width, int height) const;
    // The labels in the GUI's coordinates for this viewport: the camera's aspect is the
    // drawable's, the positions are window units.
    std::vector<ScreenLabel> screen_labels(const Viewport& viewport) const;
    // Clears and draws the sky, the ground and every visible instance into the bound
    // framebuffer of the given size in pixels (Viewport::drawable_width/height).
    void render(int width, int height);
    const RenderStats& stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace talvor
