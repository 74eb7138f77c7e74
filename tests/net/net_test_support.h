// Helpers for tests that run real sockets on loopback.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "engine/loop/frame_loop.h"

namespace talvor::test {

// Runs frames until `done` holds or `seconds` of real time pass; returns whether it held.
inline bool pump_until(FrameLoop& loop, const std::function<bool()>& done, double seconds = 10.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(2));
        loop.step(0.0);
    }
    return true;
}

// Runs frames for a while, for checks that something does not happen.
inline void pump_for(FrameLoop& loop, double seconds) {
    pump_until(loop, [] { return false; }, seconds);
}

}  // namespace talvor::test
