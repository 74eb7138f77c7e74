// Snapshot payloads of a full view (40 entries): quantize + write, decode, and a memcpy of the
// same 440 bytes as the floor a codec cannot beat.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "shared/snapshot_codec.h"

namespace {

constexpr size_t ENTRIES = 40;

struct Pose {
    talvor::Vec3f pos;
    float yaw;
};

// The poses run from x -70, z 55, yaw -6 at entry 0 to about x 74.3, z -58.1, yaw 6.09 at entry
// 39, so both signs and yaws beyond half a turn reach quantize().
std::vector<Pose> poses() {
    std::vector<Pose> out;
    for (size_t i = 0; i < ENTRIES; ++i) {
        const float f = static_cast<float>(i);
        out.push_back({{f * 3.7f - 70.0f, 1.0f + f * 0.01f, 55.0f - f * 2.9f}, f * 0.31f - 6.0f});
    }
    return out;
}

void BM_Encode40(benchmark::State& state) {
    const auto input = poses();
    // Allocated once outside the loop, so the timing holds no allocation; write() addresses
    // entries by index, so the buffer must have room for all 40.
    std::vector<uint8_t> buf(ENTRIES * talvor::SnapshotCodec::ENTRY_SIZE);
    for (auto _ : state) {
        for (size_t i = 0; i < ENTRIES; ++i) {
            const auto q = talvor::SnapshotCodec::quantize(input[i].pos, input[i].yaw);
            talvor::SnapshotCodec::write(buf, i, static_cast<uint32_t>(i + 2), q);
        }
        benchmark::DoNotOptimize(buf.data());
        // Counts the buffer as read through the pointer handed over above, so the compiler cannot
        // drop the writes as unused.
        benchmark::ClobberMemory();
    }
    // Items are entries, not payloads: 1,000 iterations report 40,000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ENTRIES));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Encode40);

void BM_Decode40(benchmark::State& state) {
    const auto input = poses();
    std::vector<uint8_t> buf(ENTRIES * talvor::SnapshotCodec::ENTRY_SIZE);
    for (size_t i = 0; i < ENTRIES; ++i)
        talvor::SnapshotCodec::write(buf, i, static_cast<uint32_t>(i + 2),
                                     talvor::SnapshotCodec::quantize(input[i].pos, input[i].yaw));
    for (auto _ : state) {
        // Whatever decode() returns is built and destroyed within the timed pass, so the cost of
        // its storage is part of the figure.
        auto decoded = talvor::SnapshotCodec::decode(buf);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ENTRIES));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Decode40);

void BM_Memcpy440(benchmark::State& state) {
    std::vector<uint8_t> src(ENTRIES * talvor::SnapshotCodec::ENTRY_SIZE, 0x5A);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        // Together with the clobber below, this stops the compiler from treating the source as
        // unchanging and moving the copy out of the loop.
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ENTRIES));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy440);

}  // namespace

BENCHMARK_MAIN();
