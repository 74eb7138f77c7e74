/*
 * Keeps a full record of each instance in _instances and a packed GPU copy of the visible ones in
 * their mesh's batch. Changes go to the record first; a visible instance is also repacked into its
 * slot and its batch marked dirty, while a hidden one waits until _show packs it again. An
 * instance's batch and slot must agree with that batch's owners, since each side is found through
 * the other.
 */
#include "engine/render/instance_batches.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat3x3.hpp>

namespace talvor {

InstanceBatches::GpuInstance InstanceBatches::pack(const glm::mat4& t, const Material& material) {
    GpuInstance g{};
    std::memcpy(g.model, glm::value_ptr(t), sizeof g.model);
    g.color[0] = material.color.r;
    g.color[1] = material.color.g;
    g.color[2] = material.color.b;
    // Roughness travels in the colour's fourth component, held to 0..1.
    g.color[3] = std::clamp(material.roughness, 0.0f, 1.0f);
    // A collapsed scale has no inverse: its normals are left zero instead of infinite.
    const glm::mat3 upper(t);
    if (std::abs(glm::determinant(upper)) > 1e-20f) {
        const glm::mat3 normal = glm::inverseTranspose(upper);
        std::memcpy(g.normal, glm::value_ptr(normal), sizeof g.normal);
    }
    return g;
}

// Nothing here erases a batch, so the indices in _batch_of_mesh and in each Instance stay valid;
// an emptied batch is used again.
size_t InstanceBatches::_batch_for(MeshId mesh) {
    auto it = _batch_of_mesh.find(mesh);
    if (it != _batch_of_mesh.end()) return it->second;
    Batch b;
    b.mesh = mesh;
    _batches.push_back(std::move(b));
    _batch_of_mesh.emplace(mesh, _batches.size() - 1);
    return _batches.size() - 1;
}

void InstanceBatches::_show(InstanceId id, Instance& inst) {
    Batch& b = _batches[inst.batch];
    inst.slot = b.gpu.size();
    b.gpu.push_back(pack(inst.transform, inst.material));
    b.owners.push_back(id);
    b.dirty = true;
}

void InstanceBatches::_hide(Instance& inst) {
    // Swap with the last visible instance so the batch stays packed.
    Batch& b = _batches[inst.batch];
    const size_t last = b.gpu.size() - 1;
    if (inst.slot != last) {
        b.gpu[inst.slot] = b.gpu[last];
        b.owners[inst.slot] = b.owners[last];
        // The moved instance must learn its new slot: hiding slot 1 of 4 moves slot 3 there, and
        // its owner's slot becomes 1.
        _instances[b.owners[inst.slot]].slot = inst.slot;
    }
    b.gpu.pop_back();
    b.owners.pop_back();
    b.dirty = true;
}

InstanceBatches::InstanceId InstanceBatches::add(MeshId mesh, const Material& material, const glm::mat4& transform,
                                                 bool visible) {
    const InstanceId id = _next_id++;
    Instance inst;
    inst.mesh = mesh;
    inst.batch = _batch_for(mesh);
    inst.visible = visible;
    inst.transform = transform;
    inst.material = material;
    // _show needs the stored copy, as it writes the slot into the instance it is given.
    auto& stored = _instances.emplace(id, inst).first->second;
    if (visible) _show(id, stored);
    return id;
}

void InstanceBatches::set_transform(InstanceId id, const glm::mat4& transform) {
    auto it = _instances.find(id);
    if (it == _instances.end()) return;
    Instance& inst = it->second;
    inst.transform = transform;
    if (!inst.visible) return;
    Batch& b = _batches[inst.batch];
    b.gpu[inst.slot] = pack(transform, inst.material);
    b.dirty = true;
}

void InstanceBatches::set_material(InstanceId id, const Material& material) {
    auto it = _instances.find(id);
    if (it == _instances.end()) return;
    Instance& inst = it->second;
    inst.material = material;
    if (!inst.visible) return;
    Batch& b = _batches[inst.batch];
    b.gpu[inst.slot] = pack(inst.transform, material);
    b.dirty = true;
}

void InstanceBatches::set_visible(InstanceId id, bool visible) {
    auto it = _instances.find(id);
    // An unchanged value must stop here: showing twice would add a second entry for one id, and
    // hiding twice would remove some other instance's.
    if (it == _instances.end() || it->second.visible == visible) return;
    it->second.visible = visible;
    if (visible) _show(id, it->second);
    else _hide(it->second);
}

void InstanceBatches::remove(InstanceId id) {
    auto it = _instances.find(id);
    if (it == _instances.end()) return;
    // The batch entry goes first, while the record still holds its slot.
    if (it->second.visible) _hide(it->second);
    _instances.erase(id);
}

size_t InstanceBatches::visible_count() const {
    size_t n = 0;
    for (const Batch& b : _batches) n += b.gpu.size();
    return n;
}

}  // namespace talvor
