/*
 * Fixes the byte format of snapshot entries and the rounding behind it. A pose goes through
 * quantize to hundredths of a unit and 1/256ths of a turn, write stores it in an 11-byte slot of a
 * buffer the caller has sized, and decode turns a whole payload into parallel id, position and
 * rotation lists. A seeded sweep also compares quantize with a plain floating-point definition.
 */
#include "shared/snapshot_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace talvor {
namespace {

using Q = SnapshotCodec::QuantizedPose;
constexpr double PI = std::numbers::pi;

// The buffer is sized beforehand because write fails rather than grow it. EXPECT is used since
// ASSERT cannot appear in a function that returns a value.
std::vector<uint8_t> encode_one(uint32_t id, const Q& q) {
    std::vector<uint8_t> buf(SnapshotCodec::ENTRY_SIZE);
    EXPECT_TRUE(SnapshotCodec::write(buf, 0, id, q));
    return buf;
}

TEST(SnapshotCodec, WorkedExampleByteForByte) {
    const Q q = SnapshotCodec::quantize({1.5f, -0.5f, 6.5f}, PI / 2);
    EXPECT_EQ(q, (Q{150, -50, 650, 64}));
    const auto buf = encode_one(5, q);
    // Little-endian: four id bytes, three signed 16-bit coordinates, then one yaw byte. So 150 is
    // 96 00, -50 is 0xFFCE stored as CE FF, and 650 is 8A 02.
    EXPECT_EQ(buf, (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00, 0x96, 0x00, 0xCE, 0xFF, 0x8A, 0x02, 0x40}));

    const auto d = SnapshotCodec::decode(buf);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.ids[0], 5);
    EXPECT_EQ(d.positions[0], (Vec3f{1.5f, -0.5f, 6.5f}));
    EXPECT_FLOAT_EQ(d.rotations[0], static_cast<float>(PI / 2));

    // A quarter turn backwards is -64 steps, stored as 256 - 64 = 192, so it decodes to 3π/2 and
    // not to -π/2.
    const Q back = SnapshotCodec::quantize({1.5f, -0.5f, 6.5f}, -PI / 2);
    EXPECT_EQ(back.w, 192);
    const auto d2 = SnapshotCodec::decode(encode_one(5, back));
    EXPECT_EQ(encode_one(5, back)[10], 0xC0);
    EXPECT_FLOAT_EQ(d2.rotations[0], static_cast<float>(3 * PI / 2));
}

TEST(SnapshotCodec, QuantizeRoundsClampsAndWraps) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    // The range is symmetric: -327.68 would scale to -32768, which 16 bits can hold, yet it is
    // clamped to -32767. NaN becomes 0.
    struct Case {
        float coord;
        int expected;
    };
    // Halves that floats hold exactly round away from zero; 0.005f lies just below its half.
    for (const Case& c : {Case{0.125f, 13}, Case{-0.125f, -13}, Case{0.375f, 38}, Case{-1.125f, -113},
                          Case{0.005f, 0}, Case{0.0051f, 1}, Case{-0.0049f, 0}, Case{327.67f, 32767}, Case{400.0f, 32767}, Case{-400.0f, -32767},
                          Case{-327.68f, -32767}, Case{INF, 32767}, Case{-INF, -32767}, Case{NaN, 0}}) {
        SCOPED_TRACE(c.coord);
        const Q q = SnapshotCodec::quantize({c.coord, c.coord, c.coord}, 0.0);
        EXPECT_EQ(q, (Q{c.expected, c.expected, c.expected, 0}));
    }

    struct YawCase {
        double yaw;
        int w;
    };
    const double step = 2 * PI / 256;
    // Wrapping has to follow rounding: 255.6 steps round to 256, which must become 0. A yaw of
    // -257 steps reduces to -1 and then to 255.
    for (const YawCase& c : {YawCase{0.0, 0}, YawCase{2 * PI, 0}, YawCase{-PI / 2, 192}, YawCase{PI, 128},
                             YawCase{5 * PI, 128}, YawCase{-2 * PI - step, 255}, YawCase{0.5 * step, 1},
                             YawCase{-0.5 * step, 255}, YawCase{0.49 * step, 0}, YawCase{255.6 * step, 0},
                             YawCase{1e300, 0}, YawCase{std::numeric_limits<double>::infinity(), 0},
                             YawCase{std::numeric_limits<double>::quiet_NaN(), 0}}) {
        SCOPED_TRACE(c.yaw);
        const int w = SnapshotCodec::quantize({}, c.yaw).w;
        EXPECT_GE(w, 0);
        EXPECT_LE(w, 255);
        // For infinite, NaN or enormous yaws only the 0 to 255 range is checked; the w listed for
        // them is not compared.
        if (std::isfinite(c.yaw) && std::abs(c.yaw) < 1e100) {
            EXPECT_EQ(w, c.w);
        }
    }
    EXPECT_EQ(SnapshotCodec::quantize({1.234f, 5.678f, -9.1f}, 2.5), SnapshotCodec::quantize({1.234f, 5.678f, -9.1f}, 2.5));
}

// The quantizer avoids library rounding for speed; it must agree with the plain definition.
TEST(SnapshotCodec, QuantizeAgreesWithTheDefinitionOverASweep) {
    // A fixed seed makes the sweep repeatable. Unsigned overflow supplies the modulo 2^32, so
    // next() gives values from 0 up to but excluding 1.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed) / 4294967296.0;
    };
    for (int i = 0; i < 20000; ++i) {
        // Spans -400 to 400, past the ±327.67 limit, so clamping is exercised too; the yaw covers
        // ten turns either way.
        const float c = static_cast<float>((next() - 0.5) * 800.0);
        const double yaw = (next() - 0.5) * 40.0 * PI;
        const double scaled = std::clamp(static_cast<double>(c) * 100.0, -32767.0, 32767.0);
        const int expected_c = static_cast<int>(std::round(scaled));
        int expected_w = static_cast<int>(std::fmod(std::round(yaw / (2 * PI) * 256.0), 256.0));
        // fmod keeps the sign of its dividend: -1 stays -1 and needs 256 added to become 255.
        if (expected_w < 0) expected_w += 256;
        const Q q = SnapshotCodec::quantize({c, -c, c}, yaw);
        ASSERT_EQ(q.x, expected_c) << c;
        ASSERT_EQ(q.y, -expected_c) << c;
        ASSERT_EQ(q.w, expected_w) << yaw;
    }
}

TEST(SnapshotCodec, LimitsSurviveTheRoundTrip) {
    const auto d = SnapshotCodec::decode(encode_one(0x7FFFFFFF, SnapshotCodec::quantize({400.0f, -400.0f, 0.0f}, 0.0)));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.ids[0], 0x7FFFFFFF);
    EXPECT_FLOAT_EQ(d.positions[0].x, 327.67f);
    EXPECT_FLOAT_EQ(d.positions[0].y, -327.67f);
    // A hand-made pose outside the limits is still written clamped, never wrapped.
    const auto raw = encode_one(1, Q{100000, -100000, 0, 300});
    // Plain truncation to 16 bits would turn 100000 into -31072, read back as -310.72.
    const auto d2 = SnapshotCodec::decode(raw);
    EXPECT_FLOAT_EQ(d2.positions[0].x, 327.67f);
    EXPECT_FLOAT_EQ(d2.positions[0].y, -327.67f);
    // Yaw wraps instead of clamping: 300 is stored as 44.
    EXPECT_EQ(raw[10], 300 & 255);
}

TEST(SnapshotCodec, WriteFillsOnlyItsEntryAndNeverGrowsTheBuffer) {
    std::vector<uint8_t> buf(2 * SnapshotCodec::ENTRY_SIZE, 0xAA);
    EXPECT_TRUE(SnapshotCodec::write(buf, 1, 9, Q{1, 2, 3, 4}));
    for (size_t i = 0; i < SnapshotCodec::ENTRY_SIZE; ++i) EXPECT_EQ(buf[i], 0xAA);
    EXPECT_FALSE(SnapshotCodec::write(buf, 2, 9, Q{}));
    std::vector<uint8_t> short_buf(SnapshotCodec::ENTRY_SIZE - 1, 0xAA);
    EXPECT_FALSE(SnapshotCodec::write(short_buf, 0, 9, Q{}));
    EXPECT_EQ(short_buf, std::vector<uint8_t>(SnapshotCodec::ENTRY_SIZE - 1, 0xAA));
    EXPECT_EQ(buf.size(), 2 * SnapshotCodec::ENTRY_SIZE);
}

TEST(SnapshotCodec, DecodeTakesWholeEntriesOnly) {
    std::vector<uint8_t> buf(2 * SnapshotCodec::ENTRY_SIZE);
    SnapshotCodec::write(buf, 0, 7, SnapshotCodec::quantize({1.0f, 2.0f, 3.0f}, 0.0));
    SnapshotCodec::write(buf, 1, 3, SnapshotCodec::quantize({-1.0f, 0.0f, 0.25f}, PI));
    const auto d = SnapshotCodec::decode(buf);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.ids, (std::vector<int32_t>{7, 3}));
    EXPECT_EQ(d.positions[1], (Vec3f{-1.0f, 0.0f, 0.25f}));
    EXPECT_FLOAT_EQ(d.rotations[1], static_cast<float>(PI));
    ASSERT_EQ(d.positions.size(), 2u);
    ASSERT_EQ(d.rotations.size(), 2u);

    // 21 bytes hold one full entry plus ten spare, yet nothing is decoded: a length that is not a
    // multiple of 11 discards the entire payload.
    for (size_t len : {size_t{0}, size_t{1}, size_t{10}, size_t{12}, size_t{21}, size_t{23}}) {
        SCOPED_TRACE(len);
        const std::vector<uint8_t> payload(len, 0xFF);
        const auto e = SnapshotCodec::decode(payload);
        EXPECT_TRUE(e.ids.empty());
        EXPECT_TRUE(e.positions.empty());
        EXPECT_TRUE(e.rotations.empty());
    }
}

}  // namespace
}  // namespace talvor
