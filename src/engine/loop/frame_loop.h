// The frame loop of one thread: the game thread's (the game, its timers and its I/O) or a
// helper's (a network thread, a load-test worker), each with a loop of its own. A loop belongs
// to the thread that runs it; other threads reach it only by posting to io() (Asio's post is
// safe from any thread). Debug builds stop the program when defer(), after(), cancel(),
// release_later() or an on_* hook is called from any other thread, and so do the callers that
// check the thread themselves (MultiplayerLayer::send, GameServer::update).
//
// One frame (step):
//   1. ready I/O handlers run (network readiness, HTTP completions) and the pollers
//      registered with on_poll deliver what arrived; at most IO_HANDLERS_PER_FRAME handlers
//      or IO_BUDGET_US of them, so that a flood of input cannot keep the frame from coming
//      (what is left waits for the time between frames or the next frame). A poller bounds
//      its own work the same way;
//   2. fixed physics steps of 1/60 s, as many as the accumulated time allows;
//   3. the per-frame listeners, with the measured delta in seconds;
//   4. one-shot timers that are due, in the order of their deadlines;
//   5. calls deferred to the end of the frame, first in first out; a call deferred by a
//      deferred call runs in the same frame, after those already queued;
//   6. objects handed to release_later are destroyed.
//
// run() repeats frames until quit() and sleeps between them in the I/O reactor, so an idle
// program uses next to no CPU and still wakes at once for network activity.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "engine/events/signal.h"
#include "engine/loop/clock.h"

namespace boost::asio {
class io_context;
}

namespace talvor {

class FrameLoop {
public:
    using TimerId = uint64_t;
    static constexpr double PHYSICS_RATE = 60.0;
    static constexpr int IO_HANDLERS_PER_FRAME = 4096;
    static constexpr int64_t IO_BUDGET_US = 4000;

    explicit FrameLoop(Clock& clock);
    ~FrameLoop();
    FrameLoop(const FrameLoop&) = delete;
    FrameLoop& operator=(const FrameLoop&) = delete;

    Clock& clock() { return _clock; }
    boost::asio::io_context& io();

    [[nodiscard]] Connection on_poll(std::function<void()> fn) {
        check_thread("FrameLoop::on_poll");
        return _poll.connect(std::move(fn));
    }
    [[nodiscard]] Connection on_physics(std::function<void(double)> fn) {
        check_thread("FrameLoop::on_physics");
        return _physics.connect(std::move(fn));
    }
    [[nodiscard]] Connection on_frame(std::function<void(double)> fn) {
        check_thread("FrameLoop::on_frame");
        return _frame.connect(std::move(fn));
    }

    // The loop's thread: the one that made it, until run() or run_handlers() take it for the
    // thread that calls them; once they return, no thread (the loop is then whoever holds it,
    // as after a join).
    bool on_loop_thread() const {
        const std::thread::id owner = _owner.load(std::memory_order_relaxed);
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }
    // Debug builds: stops the program, naming `what`, when called off the loop's thread, so
    // that every test catches such a call, not only the ThreadSanitizer's. Nothing in Release.
#ifdef NDEBUG
    void check_thread(const char*) const {}
#else
    void check_thread(const char* what) const {
        if (!on_loop_thread()) _off_thread(what);
    }
#endif

    // One-shot timer measured on the clock; its callback must tolerate a changed world.
    TimerId after(double seconds, std::function<void()> fn);
    void cancel(TimerId id);
    size_t pending_timers() const { return _timers.size(); }

    void defer(std::function<void()> fn);
    void release_later(std::shared_ptr<void> object);
    template <class T>
    void release_later(std::unique_ptr<T> object) {
        if (object) release_later(std::shared_ptr<void>(std::move(object)));
    }

    // Runs one frame as if `delta` seconds had passed since the previous one.
    void step(double delta);
    // Runs frames until quit(); returns the exit status. target_fps 0 means no pacing
    // (the caller blocks elsewhere, e.g. on vsync).
    int run();
    // Runs no frames: I/O handlers run as they become ready, each followed by the calls it
    // deferred and the releases, until quit(). For a loop that only moves bytes (a network
    // thread); it sleeps in the reactor while nothing is ready, timers of after() never fire.
    int run_handlers();
    void set_target_fps(double fps) { _target_fps = fps; }
    double target_fps() const { return _target_fps; }

    void quit(int status = 0);
    bool quit_requested() const { return _quit; }
    int exit_status() const { return _exit_status; }

    double fps() const { return _fps; }
    uint64_t frame_count() const { return _frames; }
    // The longest time between two frames since the last call, in seconds; starts afresh.
    double take_longest_frame();
    // How long the last whole frame took to run, in µs on the loop's clock (not the wait after it).
    int64_t last_frame_work_us() const { return _last_work_us; }
    // I/O handlers left for the time between frames because a frame's budget ran out.
    uint64_t io_budget_overruns() const { return _io_overruns; }

private:
    struct Timer {
        TimerId id;
        std::function<void()> fn;
    };

    [[noreturn]] void _off_thread(const char* what) const;
    void _run_io();
    void _run_timers();
    void _run_deferred();
    void _measure_fps();

    Clock& _clock;
    // Atomic only so that a wrong-thread call is reported rather than racing on the report.
    std::atomic<std::thread::id> _owner;
    std::unique_ptr<boost::asio::io_context> _io;
    Signal<> _poll;
    Signal<double> _physics;
    Signal<double> _frame;
    // Keyed by (deadline µs, id) so equal deadlines fire in creation order.
    std::map<std::pair<int64_t, TimerId>, Timer> _timers;
    std::map<TimerId, int64_t> _timer_deadlines;
    TimerId _next_timer = 1;
    std::vector<std::function<void()>> _deferred;
    std::vector<std::shared_ptr<void>> _releases;
    double _physics_accum = 0.0;
    double _target_fps = 60.0;
    bool _quit = false;
    int _exit_status = 0;
    double _fps = 0.0;
    uint64_t _frames = 0;
    double _longest_delta = 0.0;
    int64_t _last_work_us = 0;
    uint64_t _io_overruns = 0;
    uint64_t _fps_frames = 0;
    int64_t _fps_window_start_us = -1;
};

}  // namespace talvor
