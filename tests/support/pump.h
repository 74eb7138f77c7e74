// Runs a FrameLoop on real time until something happened, for tests (and benchmarks) with
// real sockets, HTTP requests and child processes. The game clock is left alone: tests that
// need game time move their manual clock themselves.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "engine/loop/frame_loop.h"

namespace talvor::test {

// A frame_delta that makes each frame report the real time since the previous one.
inline constexpr double REAL_FRAME_TIME = -1.0;

// Runs frames until done() holds or `seconds` of real time pass; returns whether it held.
// Each frame waits up to 2 ms for I/O, then steps the loop by frame_delta seconds.
template <class Pred>
bool pump_until(FrameLoop& loop, Pred&& done, double seconds = 10.0, double frame_delta = 0.0) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto last = Clock::now();
    while (!done()) {
        if (Clock::now() > end) return false;
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(2));
        const auto now = Clock::now();
        loop.step(frame_delta == REAL_FRAME_TIME ? std::chrono::duration<double>(now - last).count() : frame_delta);
        last = now;
    }
    return true;
}

// Runs frames for `seconds` of real time, for checks that nothing (more) happens.
inline void pump_for(FrameLoop& loop, double seconds, double frame_delta = 0.0) {
    pump_until(loop, [] { return false; }, seconds, frame_delta);
}

}  // namespace talvor::test
