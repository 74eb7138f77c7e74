// FiguresBoard: where the game thread leaves its figures for the admin endpoint's thread.
//
// Threads: written by the game thread, read by the admin thread. The game thread publishes a
// whole ServerFigures once a second (a pointer swap under a lock held for nothing else) and
// notes every frame with two relaxed atomic stores; the admin thread takes the newest pointer
// and reads the atomics. Neither side ever waits for the other's work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/server_figures.h"

namespace talvor {

class FiguresBoard {
public:
    // Game thread.
    void publish(std::shared_ptr<const ServerFigures> figures);
    // Every frame: the game thread is alive, and whether logins are open (store loaded and
    // not draining). Measured on the steady clock, whatever clock the game runs on.
    void note_frame(bool ready);
    // At once, without waiting for the next frame: the server stops taking logins.
    void note_draining();

    // Admin thread. Null until the first publication.
    std::shared_ptr<const ServerFigures> latest() const;
    // Time since the game thread's last frame; a very long one before the first frame.
    std::chrono::steady_clock::duration since_last_frame() const;
    bool ready() const { return _ready.load(std::memory_order_relaxed) && !draining(); }
    bool draining() const { return _draining.load(std::memory_order_relaxed); }
    bool has_framed() const { return _last_frame_ns.load(std::memory_order_relaxed) != 0; }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<const ServerFigures> _latest;  // guarded by _mutex
    std::atomic<int64_t> _last_frame_ns{0};        // steady clock, since its epoch
    std::atomic<bool> _ready{false};
    std::atomic<bool> _draining{false};
};

}  // namespace talvor
