#include "engine/loop/frame_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace talvor {

namespace {
constexpr int MAX_PHYSICS_STEPS_PER_FRAME = 8;

// Takes the loop for the calling thread while run() or run_handlers() go on.
class OwnerScope {
public:
    explicit OwnerScope(std::atomic<std::thread::id>& owner) : _owner(owner) {
        _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~OwnerScope() { _owner.store(std::thread::id(), std::memory_order_relaxed); }
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

private:
    std::atomic<std::thread::id>& _owner;
};
}  // namespace

FrameLoop::FrameLoop(Clock& clock)
    : _clock(clock), _owner(std::this_thread::get_id()), _io(std::make_unique<boost::asio::io_context>()) {}

void FrameLoop::_off_thread(const char* what) const {
    char caller[16] = "?";
#ifndef __EMSCRIPTEN__  // a browser page has one thread and no thread names
    pthread_getname_np(pthread_self(), caller, sizeof caller);
#endif
    std::fprintf(stderr, "%s called on thread \"%s\", off the thread that runs its frame loop\n", what, caller);
    std::fflush(stderr);
    std::abort();
}

FrameLoop::~FrameLoop() {
    // Handlers still queued in the reactor may refer to objects that are already gone.
    _timers.clear();
    _deferred.clear();
    _releases.clear();
}

boost::asio::io_context& FrameLoop::io() { return *_io; }

FrameLoop::TimerId FrameLoop::after(double seconds, std::function<void()> fn) {
    check_thread("FrameLoop::after");
    TimerId id = _next_timer++;
    int64_t deadline = _clock.now_us() + static_cast<int64_t>(seconds * 1e6);
    _timers.emplace(std::make_pair(deadline, id), Timer{id, std::move(fn)});
    _timer_deadlines.emplace(id, deadline);
    return id;
}

void FrameLoop::cancel(TimerId id) {
    check_thread("FrameLoop::cancel");
    auto it = _timer_deadlines.find(id);
    if (it == _timer_deadlines.end()) return;
    _timers.erase(std::make_pair(it->second, id));
    _timer_deadlines.erase(it);
}

void FrameLoop::defer(std::function<void()> fn) {
    check_thread("FrameLoop::defer");
    _deferred.push_back(std::move(fn));
}

void FrameLoop::release_later(std::shared_ptr<void> object) {
    check_thread("FrameLoop::release_later");
    _releases.push_back(std::move(object));
}

void FrameLoop::step(double delta) {
    if (delta < 0.0) delta = 0.0;
    if (delta > _longest_delta) _longest_delta = delta;
    const int64_t started_us = _clock.now_us();
    _run_io();
    _poll.emit();

    _physics_accum += delta;
    const double physics_step = 1.0 / PHYSICS_RATE;
    int steps = 0;
    while (_physics_accum >= physics_step && steps < MAX_PHYSICS_STEPS_PER_FRAME) {
        _physics_accum -= physics_step;
        _physics.emit(physics_step);
        ++steps;
    }
    if (steps == MAX_PHYSICS_STEPS_PER_FRAME) _physics_accum = 0.0;  // fell behind: drop the backlog

    _frame.emit(delta);
    _run_timers();
    _run_deferred();
    _releases.clear();
    ++_frames;
    _measure_fps();
    _last_work_us = _clock.now_us() - started_us;
}

void FrameLoop::_run_io() {
    using steady = std::chrono::steady_clock;
    _io->restart();
    const auto until = steady::now() + std::chrono::microseconds(IO_BUDGET_US);
    // poll() would also run every handler that the handlers make ready, without end while a
    // peer keeps the socket full.
    for (int n = 0; n < IO_HANDLERS_PER_FRAME; ++n) {
        if (_io->poll_one() == 0) return;
        if ((n & 15) == 15 && steady::now() >= until) break;
    }
    ++_io_overruns;
}

double FrameLoop::take_longest_frame() {
    const double longest = _longest_delta;
    _longest_delta = 0.0;
    return longest;
}

void FrameLoop::_run_timers() {
    if (_timers.empty()) return;
    const int64_t now = _clock.now_us();
    // Only timers due at the start count for this frame: one that a callback starts
    // waits for the next frame even when it is already due.
    std::vector<std::pair<int64_t, TimerId>> due;
    for (const auto& entry : _timers) {
        if (entry.first.first > now) break;
        due.push_back(entry.first);
    }
    for (const auto& key : due) {
        auto it = _timers.find(key);
        if (it == _timers.end()) continue;  // cancelled by an earlier callback
        Timer timer = std::move(it->second);
        _timer_deadlines.erase(timer.id);
        _timers.erase(it);
        timer.fn();
    }
}

void FrameLoop::_run_deferred() {
    // Index-based: deferred calls may queue more, which run after those already queued.
    for (size_t i = 0; i < _deferred.size(); ++i) {
        auto fn = std::move(_deferred[i]);
        fn();
    }
    _deferred.clear();
}

void FrameLoop::_measure_fps() {
    const int64_t now = _clock.now_us();
    if (_fps_window_start_us < 0) {
        _fps_window_start_us = now;
        _fps_frames = 0;
        return;
    }
    ++_fps_frames;
    const int64_t span = now - _fps_window_start_us;
    if (span >= 1000000) {
        _fps = static_cast<double>(_fps_frames) * 1e6 / static_cast<double>(span);
        _fps_window_start_us = now;
        _fps_frames = 0;
    }
}

void FrameLoop::quit(int status) {
    _quit = true;
    _exit_status = status;
    _io->stop();
}

int FrameLoop::run_handlers() {
    OwnerScope owner(_owner);
    auto keep = boost::asio::make_work_guard(*_io);
    _io->restart();
    while (!_quit) {
        if (_io->run_one() == 0) break;
        _run_deferred();
        _releases.clear();
    }
    return _exit_status;
}

int FrameLoop::run() {
    OwnerScope owner(_owner);
    using steady = std::chrono::steady_clock;
    auto last = steady::now();
    auto next_frame = last;
    boost::asio::steady_timer pace(*_io);
    uint64_t wait_generation = 0;
    uint64_t woken_generation = 0;
    while (!_quit) {
        auto now = steady::now();
        double delta = std::chrono::duration<double>(now - last).count();
        last = now;
        step(delta);
        if (_quit || _target_fps <= 0.0) continue;

        // Frames keep to an absolute schedule; after a long stall the schedule starts afresh.
        const auto period =
            std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(1.0 / _target_fps));
        next_frame += period;
        if (next_frame < steady::now()) next_frame = steady::now();
        const uint64_t generation = ++wait_generation;
        pace.expires_at(next_frame);
        pace.async_wait([&woken_generation, generation](const auto&) { woken_generation = generation; });
        // I/O handlers that become ready meanwhile run here, between frames.
        _io->restart();
        while (woken_generation != generation && !_quit) {
            if (_io->run_one() == 0) break;
        }
    }
    return _exit_status;
}

}  // namespace talvor
