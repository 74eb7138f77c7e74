/*
 * Hands figures from one thread to another: whole sets by swapping a shared pointer under a mutex,
 * and the frame time and state flags through independent atomics. A reader keeps the set it took
 * alive even after a newer one is published.
 */
#include "server/figures_board.h"

namespace talvor {

namespace {
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void FiguresBoard::publish(std::shared_ptr<const ServerFigures> figures) {
    // The old figures are released outside the lock, on this thread or the reader's.
    std::shared_ptr<const ServerFigures> old;
    {
        std::lock_guard lock(_mutex);
        old = std::move(_latest);
        _latest = std::move(figures);
    }
}

void FiguresBoard::note_frame(bool ready) {
    _last_frame_ns.store(steady_ns(), std::memory_order_relaxed);
    _ready.store(ready, std::memory_order_relaxed);
}

void FiguresBoard::note_draining() { _draining.store(true, std::memory_order_relaxed); }

std::shared_ptr<const ServerFigures> FiguresBoard::latest() const {
    std::lock_guard lock(_mutex);
    return _latest;
}

std::chrono::steady_clock::duration FiguresBoard::since_last_frame() const {
    const int64_t last = _last_frame_ns.load(std::memory_order_relaxed);
    // Zero means that no frame has been noted yet; a year is returned so that the server looks
    // stalled, not fresh.
    if (last == 0) return std::chrono::hours(24 * 365);
    return std::chrono::nanoseconds(steady_ns() - last);
}

}  // namespace talvor
