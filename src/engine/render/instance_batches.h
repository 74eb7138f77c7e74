// Mesh instances grouped by mesh, so that each mesh is drawn in one instanced call however
// many trees or avatars use it. Each instance carries its own colour and roughness, so
// materials never split a batch. The GPU side uploads a batch only when it changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>

#include "engine/math/color.h"
#include "engine/render/transform.h"

namespace talvor {

// Opaque: the colour's alpha is not used.
struct Material {
    Color color{0.8f, 0.8f, 0.8f};
    float roughness = 0.9f;

    // A constructor, not an aggregate, so that the old {r, g, b, roughness} form does not
    // compile into a colour with roughness as its alpha.
    Material() = default;
    Material(Color c, float rough = 0.9f) : color(c), roughness(rough) {}
};

class InstanceBatches {
public:
    using MeshId = uint32_t;
    using InstanceId = uint32_t;  // 0 is never an instance

    // What the vertex shader reads per instance: model matrix, colour + roughness, and the
    // normal matrix (inverse transpose, so non-uniform scales shade right).
    struct GpuInstance {
        float model[16];
        float color[4];
        float normal[9];
    };
    struct Batch {
        MeshId mesh = 0;
        std::vector<GpuInstance> gpu;       // visible instances, packed
        std::vector<InstanceId> owners;     // gpu[i] belongs to owners[i]
        bool dirty = true;
    };

    InstanceId add(MeshId mesh, const Material& material, const glm::mat4& transform, bool visible = true);
    void set_transform(InstanceId id, const glm::mat4& transform);
    void set_material(InstanceId id, const Material& material);
    void set_visible(InstanceId id, bool visible);
    void remove(InstanceId id);
    bool contains(InstanceId id) const { return _instances.count(id) != 0; }
    size_t size() const { return _instances.size(); }

    // One batch per mesh that has visible instances (others are skipped by the drawer).
    std::vector<Batch>& batches() { return _batches; }
    const std::vector<Batch>& batches() const { return _batches; }
    size_t visible_count() const;

    static GpuInstance pack(const glm::mat4& transform, const Material& material);

private:
    struct Instance {
        MeshId mesh = 0;
        size_t batch = 0;
        bool visible = true;
        size_t slot = 0;  // index in the batch while visible
        glm::mat4 transform{1.0f};
        Material material;
    };
    size_t _batch_for(MeshId mesh);
    void _show(InstanceId id, Instance& inst);
    void _hide(Instance& inst);

    std::unordered_map<InstanceId, Instance> _instances;
    std::vector<Batch> _batches;
    std::unordered_map<MeshId, size_t> _batch_of_mesh;
    InstanceId _next_id = 1;
};

}  // namespace talvor
