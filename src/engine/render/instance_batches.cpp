#include "engine/render/instance_batches.h"

#include <algorithm>
#include <cmath>

namespace talvor {

InstanceBatches::GpuInstance InstanceBatches::pack(const Mat4& t, const Material& material) {
    GpuInstance g{};
    std::copy(t.m.begin(), t.m.end(), g.model);
    g.color[0] = material.r;
    g.color[1] = material.g;
    g.color[2] = material.b;
    g.color[3] = std::clamp(material.roughness, 0.0f, 1.0f);
    // Inverse transpose of the upper 3×3 by cofactors; column-major like the model matrix.
    const float a = t.at(0, 0), b = t.at(0, 1), c = t.at(0, 2);
    const float d = t.at(1, 0), e = t.at(1, 1), f = t.at(1, 2);
    const float gg = t.at(2, 0), h = t.at(2, 1), i = t.at(2, 2);
    const float cof[3][3] = {{e * i - f * h, f * gg - d * i, d * h - e * gg},
                             {c * h - b * i, a * i - c * gg, b * gg - a * h},
                             {b * f - c * e, c * d - a * f, a * e - b * d}};
    const float det = a * cof[0][0] + b * cof[0][1] + c * cof[0][2];
    const float inv = std::abs(det) > 1e-20f ? 1.0f / det : 0.0f;
    // (M⁻¹)ᵀ = cofactor matrix / det; cof[r][c] is the cofactor of element (r, c).
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) g.normal[col * 3 + row] = cof[row][col] * inv;
    return g;
}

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
        _instances[b.owners[inst.slot]].slot = inst.slot;
    }
    b.gpu.pop_back();
    b.owners.pop_back();
    b.dirty = true;
}

InstanceBatches::InstanceId InstanceBatches::add(MeshId mesh, const Material& material, const Mat4& transform,
                                                 bool visible) {
    const InstanceId id = _next_id++;
    Instance inst;
    inst.mesh = mesh;
    inst.batch = _batch_for(mesh);
    inst.visible = visible;
    inst.transform = transform;
    inst.material = material;
    auto& stored = _instances.emplace(id, inst).first->second;
    if (visible) _show(id, stored);
    return id;
}

void InstanceBatches::set_transform(InstanceId id, const Mat4& transform) {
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
    if (it == _instances.end() || it->second.visible == visible) return;
    it->second.visible = visible;
    if (visible) _show(id, it->second);
    else _hide(it->second);
}

void InstanceBatches::remove(InstanceId id) {
    auto it = _instances.find(id);
    if (it == _instances.end()) return;
    if (it->second.visible) _hide(it->second);
    _instances.erase(id);
}

size_t InstanceBatches::visible_count() const {
    size_t n = 0;
    for (const Batch& b : _batches) n += b.gpu.size();
    return n;
}

}  // namespace talvor
