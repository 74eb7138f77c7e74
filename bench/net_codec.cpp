// Remote-call framing: frames encoded and decoded per second, and what our framing adds on
// top of a snapshot payload.
#include <benchmark/benchmark.h>

#include "shared/remote_calls.h"

namespace {

using namespace talvor;

// Encodes the same call into one buffer over and over. Emptying a vector keeps its capacity, so
// later passes can reuse the memory instead of measuring the allocator.
void BM_EncodeSnapshotCall(benchmark::State& state) {
    const rpc::ReceiveSnapshot call{std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A)};
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        rpc::encode(call, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Taken from the last frame, which stands for all since the input never changes. Both sizes
    // become double before the subtraction, so the difference can't wrap as an unsigned one could:
    // a 450-byte frame around 440 bytes would read 10.
    state.counters["overhead_bytes"] = static_cast<double>(out.size()) - static_cast<double>(state.range(0));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
// The argument is the payload size in bytes: with 11 the fixed cost per call weighs most, with 440
// the cost per byte shows.
BENCHMARK(BM_EncodeSnapshotCall)->Arg(11)->Arg(440);

void BM_DecodeSnapshotCall(benchmark::State& state) {
    std::vector<uint8_t> frame;
    rpc::encode(rpc::ReceiveSnapshot{std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A)}, frame);
    size_t n = 0;
    for (auto _ : state) {
        // The handler is generic and is compiled for call types that have no data member too, so
        // the test must be if constexpr: a plain if would not compile. decay_t strips the const
        // reference that decltype(call) carries.
        rpc::dispatch(frame, 1, false, [&](PeerId, const auto& call) {
            if constexpr (std::is_same_v<std::decay_t<decltype(call)>, rpc::ReceiveSnapshot>) n += call.data.size();
        });
    }
    benchmark::DoNotOptimize(n);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeSnapshotCall)->Arg(11)->Arg(440);

void BM_EncodeSubmitState(benchmark::State& state) {
    const rpc::SubmitState call{{12.5f, 0.0f, -40.25f}, 1.25};
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        rpc::encode(call, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frame_bytes"] = static_cast<double>(out.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSubmitState);

// The frame is encoded once, outside the loop, so only dispatch and the handler are timed. Summing
// rot_y makes each pass use a decoded value.
void BM_DecodeSubmitState(benchmark::State& state) {
    std::vector<uint8_t> frame;
    rpc::encode(rpc::SubmitState{{12.5f, 0.0f, -40.25f}, 1.25}, frame);
    double sum = 0;
    for (auto _ : state) {
        // Peer 7 stands for the sender. The flag is true for the Submit calls and false for the
        // Receive calls and AuthResult.
        rpc::dispatch(frame, 7, true, [&](PeerId, const auto& call) {
            if constexpr (std::is_same_v<std::decay_t<decltype(call)>, rpc::SubmitState>) sum += call.rot_y;
        });
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSubmitState);

void BM_DecodeChat(benchmark::State& state) {
    std::vector<uint8_t> frame;
    // The seven Turkish letters take two bytes each in UTF-8, so the text is 120 + 14 = 134 bytes,
    // and size() counts bytes, not letters.
    rpc::encode(rpc::ReceiveChat{"Kara", std::string(120, 'a') + "ğüşöçıİ"}, frame);
    size_t n = 0;
    for (auto _ : state) {
        rpc::dispatch(frame, 1, false, [&](PeerId, const auto& call) {
            if constexpr (std::is_same_v<std::decay_t<decltype(call)>, rpc::ReceiveChat>) n += call.text.size();
        });
    }
    benchmark::DoNotOptimize(n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeChat);

void BM_DecodeAuthResultFourCharacters(benchmark::State& state) {
    std::vector<CharacterSummary> list;
    // The last pass, i = 3, adds {4, "Karakter3", 1, 3, 1, 1}.
    for (int i = 0; i < 4; ++i) list.push_back({i + 1, "Karakter" + std::to_string(i), i % 2, i, i % 2, 1});
    std::vector<uint8_t> frame;
    rpc::encode(rpc::AuthResult{true, "", "Ayşe", list}, frame);
    size_t n = 0;
    for (auto _ : state) {
        rpc::dispatch(frame, 1, false, [&](PeerId, const auto& call) {
            if constexpr (std::is_same_v<std::decay_t<decltype(call)>, rpc::AuthResult>) n += call.character_list.size();
        });
    }
    benchmark::DoNotOptimize(n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAuthResultFourCharacters);

void BM_RefuseMalformedFrame(benchmark::State& state) {
    std::vector<uint8_t> frame;
    rpc::encode(rpc::SubmitChat{std::string(100, 'a')}, frame);
    frame.push_back(0);  // one trailing byte
    int refused = 0;
    for (auto _ : state) {
        // The comparison binds tighter than +=, so refused grows by one for each result other than
        // none.
        refused += rpc::dispatch(frame, 7, true, [](PeerId, const auto&) {}) != rpc::DecodeError::none;
    }
    benchmark::DoNotOptimize(refused);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefuseMalformedFrame);

}  // namespace

BENCHMARK_MAIN();
