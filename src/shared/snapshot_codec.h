// The compact payload of receive_snapshot: 11 bytes per player, no header, no count.
//   offset 0  u32 player id (peer_id)      offset 4/6/8  i16 x/y/z in centimetres
//   offset 10 u8  yaw in 256ths of a turn  all little-endian
// The server quantizes each pose once per tick and compares quantized poses, so a player who has
// not moved by a centimetre or a 256th of a turn costs nothing until its keyframe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/math/vec.h"

namespace talvor {

class SnapshotCodec {
public:
    SnapshotCodec() = delete;

    static constexpr size_t ENTRY_SIZE = 11;
    static constexpr double POS_SCALE = 100.0;
    static constexpr int POS_LIMIT = 32767;

    struct QuantizedPose {
        int x = 0;  // centimetres, within ±POS_LIMIT
        int y = 0;
        int z = 0;
        int w = 0;  // yaw in 256ths of a turn, 0 … 255

        friend bool operator==(const QuantizedPose&, const QuantizedPose&) = default;
    };

    // Three parallel lists, one element per entry, in the order of the payload.
    struct Decoded {
        std::vector<int32_t> ids;
        std::vector<Vec3f> positions;  // metres
        std::vector<float> rotations;  // radians, 0 … 2π

        size_t size() const { return ids.size(); }
    };

    // Halves round away from zero. A coordinate that is not a number quantizes to 0 and an
    // infinite one to the limit of its sign; a yaw that is not finite quantizes to 0.
    static QuantizedPose quantize(Vec3f pos, double rot_y);

    // Fills entry `index` in place; the buffer is never grown. Returns false, writing nothing,
    // when the buffer is too short for the entry.
    static bool write(std::span<uint8_t> buf, size_t index, uint32_t id, const QuantizedPose& q);

    // Any length that is not a multiple of ENTRY_SIZE gives three empty lists.
    static Decoded decode(std::span<const uint8_t> buf);
};

}  // namespace talvor
