// Fuzz target for the snapshot payload as a client decodes it. Whatever decodes must hold one
// id, position and yaw per entry, inside the codec's range; quantized again and decoded once
// more it must come back unchanged (re-encoding must not drift).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "shared/snapshot_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using talvor::SnapshotCodec;
    const std::span<const uint8_t> payload(data, size);
    const SnapshotCodec::Decoded d = SnapshotCodec::decode(payload);
    if (d.ids.size() != d.positions.size() || d.ids.size() != d.rotations.size()) std::abort();
    if (size % SnapshotCodec::ENTRY_SIZE == 0 && d.size() != size / SnapshotCodec::ENTRY_SIZE) std::abort();
    // Decoding reads any 16-bit field; only encoding clamps to POS_LIMIT.
    const double limit = 32768 / SnapshotCodec::POS_SCALE + 1e-3;
    std::vector<uint8_t> again(d.size() * SnapshotCodec::ENTRY_SIZE);
    for (size_t i = 0; i < d.size(); ++i) {
        const auto& p = d.positions[i];
        for (float c : {p.x, p.y, p.z})
            if (!std::isfinite(c) || std::fabs(c) > limit) std::abort();
        if (!(d.rotations[i] >= 0.0f && d.rotations[i] < 6.2832f)) std::abort();
        const auto q = SnapshotCodec::quantize(p, d.rotations[i]);
        if (!SnapshotCodec::write(again, i, static_cast<uint32_t>(d.ids[i]), q)) std::abort();
    }
    const SnapshotCodec::Decoded twice = SnapshotCodec::decode(again);
    std::vector<uint8_t> thrice(again.size());
    for (size_t i = 0; i < twice.size(); ++i)
        SnapshotCodec::write(thrice, i, static_cast<uint32_t>(twice.ids[i]),
                             SnapshotCodec::quantize(twice.positions[i], twice.rotations[i]));
    if (thrice != again || twice.ids != d.ids) std::abort();
    return 0;
}
