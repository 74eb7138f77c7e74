#include "shared/snapshot_codec.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvor {
namespace {

constexpr double TAU = 2.0 * std::numbers::pi;

// Nearest integer, halves away from zero, for |x| well inside the int64 range. Casting and
// comparing the exact remainder avoids a library call per coordinate.
int64_t round_half_away(double x) {
    int64_t t = static_cast<int64_t>(x);
    const double rest = x - static_cast<double>(t);
    if (rest >= 0.5) ++t;
    else if (rest <= -0.5) --t;
    return t;
}

// Working in doubles keeps a float coordinate such as 0.145 on the side of the half it really
// lies on, instead of letting float rounding of the product decide.
int quantize_coordinate(double metres) {
    const double scaled = metres * SnapshotCodec::POS_SCALE;
    if (std::isnan(scaled)) return 0;
    const double limit = SnapshotCodec::POS_LIMIT;
    return static_cast<int>(round_half_away(std::clamp(scaled, -limit, limit)));
}

int quantize_yaw(double rot_y) {
    const double turns = rot_y / TAU * 256.0;
    if (!std::isfinite(turns)) return 0;
    // In two's complement the low 8 bits are the non-negative residue modulo 256.
    if (std::abs(turns) < 1.0e15) return static_cast<int>(round_half_away(turns) & 255);
    double w = std::fmod(std::round(turns), 256.0);
    if (w < 0.0) w += 256.0;
    return static_cast<int>(w) & 255;
}

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

int16_t to_field(int v) {
    return static_cast<int16_t>(std::clamp(v, -SnapshotCodec::POS_LIMIT, SnapshotCodec::POS_LIMIT));
}

int16_t get_i16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }

}  // namespace

SnapshotCodec::QuantizedPose SnapshotCodec::quantize(Vec3f pos, double rot_y) {
    return {quantize_coordinate(pos.x), quantize_coordinate(pos.y), quantize_coordinate(pos.z),
            quantize_yaw(rot_y)};
}

bool SnapshotCodec::write(std::span<uint8_t> buf, size_t index, uint32_t id, const QuantizedPose& q) {
    if (index >= buf.size() / ENTRY_SIZE) return false;
    uint8_t* p = buf.data() + index * ENTRY_SIZE;
    p[0] = static_cast<uint8_t>(id);
    p[1] = static_cast<uint8_t>(id >> 8);
    p[2] = static_cast<uint8_t>(id >> 16);
    p[3] = static_cast<uint8_t>(id >> 24);
    put_u16(p + 4, static_cast<uint16_t>(to_field(q.x)));
    put_u16(p + 6, static_cast<uint16_t>(to_field(q.y)));
    put_u16(p + 8, static_cast<uint16_t>(to_field(q.z)));
    p[10] = static_cast<uint8_t>(q.w & 255);
    return true;
}

SnapshotCodec::Decoded SnapshotCodec::decode(std::span<const uint8_t> buf) {
    Decoded out;
    if (buf.size() % ENTRY_SIZE != 0) return out;
    const size_t n = buf.size() / ENTRY_SIZE;
    out.ids.resize(n);
    out.positions.resize(n);
    out.rotations.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = buf.data() + i * ENTRY_SIZE;
        const uint32_t id = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        out.ids[i] = static_cast<int32_t>(id);
        out.positions[i] = {static_cast<float>(get_i16(p + 4) / POS_SCALE),
                            static_cast<float>(get_i16(p + 6) / POS_SCALE),
                            static_cast<float>(get_i16(p + 8) / POS_SCALE)};
        out.rotations[i] = static_cast<float>(p[10] / 256.0 * TAU);
    }
    return out;
}

}  // namespace talvor
