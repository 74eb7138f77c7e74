/*
 * Drives a frame loop through hand-made steps and checks what each step runs: timers, frame and
 * physics callbacks, deferred calls, releases and io handlers. Callbacks record into locals
 * captured by reference, which the test reads after step() returns. Most tests use a manual clock,
 * where the clock's time and the length passed to step() move separately, so a test about timers
 * that takes time must advance both. Only the quit test runs on real time, through run(). The last
 * tests cover which thread owns the loop, and there other threads enter through posted handlers.
 */
#include "engine/loop/frame_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace talvor {
namespace {

TEST(FrameLoop, TimersFireInDeadlineOrderOnTheManualClock) {
    ManualClock clock;
    FrameLoop loop(clock);
    std::vector<std::string> fired;
    loop.after(0.5, [&] { fired.push_back("b"); });
    loop.after(0.2, [&] { fired.push_back("a"); });
    // Due at 0.3 s, between "a" and "b", so a cancel that failed would put "x" in the middle of
    // the final list.
    auto cancelled = loop.after(0.3, [&] { fired.push_back("x"); });
    loop.after(0.5, [&] { fired.push_back("c"); });
    loop.cancel(cancelled);

    // One millisecond short of the 0.2 s timer; the next advance lands on exactly 200 ms, so a
    // timer has to fire at its deadline and not one frame after it.
    clock.advance_ms(199);
    loop.step(0.199);
    EXPECT_TRUE(fired.empty());
    clock.advance_ms(1);
    loop.step(0.001);
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
    // The clock now stands at 600 ms, past both 0.5 s timers. They share a deadline, so "b" comes
    // before "c" only because it was added first.
    clock.advance_ms(400);
    loop.step(0.4);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST(FrameLoop, ZeroLengthTimerStartedByATimerWaitsForTheNextFrame) {
    ManualClock clock;
    FrameLoop loop(clock);
    int count = 0;
    // The clock never moves here, so both timers are due at once. Running the inner one in the
    // same step would give a count of 2 after the first step, and a timer that keeps restarting
    // itself could then hold a frame forever.
    loop.after(0.0, [&] {
        ++count;
        loop.after(0.0, [&] { ++count; });
    });
    loop.step(0.0);
    EXPECT_EQ(count, 1);
    loop.step(0.0);
    EXPECT_EQ(count, 2);
}

TEST(FrameLoop, DeferredCallsRunAtEndOfFrameInOrderAndChainInTheSameFrame) {
    ManualClock clock;
    FrameLoop loop(clock);
    std::vector<int> order;
    auto frame = loop.on_frame([&](double) { order.push_back(0); });
    // The call that pushes 3 is queued while 1 runs, when 2 is already waiting, so it goes behind
    // it. The frame callback's 0 comes first because deferred calls wait for the end of the frame.
    loop.defer([&] {
        order.push_back(1);
        loop.defer([&] { order.push_back(3); });
    });
    loop.defer([&] { order.push_back(2); });
    loop.step(0.016);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(FrameLoop, PhysicsRunsAtSixtyStepsPerSecondWhateverTheFrameRate) {
    ManualClock clock;
    FrameLoop loop(clock);
    int steps = 0;
    auto c = loop.on_physics([&](double dt) {
        EXPECT_DOUBLE_EQ(dt, 1.0 / 60.0);
        ++steps;
    });
    // 144 frames of 1/144 s add up to about one second, which is 60 physics steps. Rounding in the
    // sum can leave the last step just short, hence the tolerance of one. The clock stands still,
    // so the steps come from the frame lengths alone.
    for (int i = 0; i < 144; ++i) loop.step(1.0 / 144.0);
    EXPECT_NEAR(steps, 60, 1);
}

TEST(FrameLoop, ReleasedObjectsLiveUntilTheEndOfTheFrame) {
    ManualClock clock;
    FrameLoop loop(clock);
    auto object = std::make_shared<int>(5);
    std::weak_ptr<int> watch = object;
    bool alive_in_deferred = false;
    // The move leaves the loop with the only owning reference, so the weak pointer shows exactly
    // when the loop lets go. The release is asked for before the deferred call is queued, yet must
    // happen after it.
    loop.release_later(std::move(object));
    loop.defer([&] { alive_in_deferred = !watch.expired(); });
    loop.step(0.0);
    EXPECT_TRUE(alive_in_deferred);
    EXPECT_TRUE(watch.expired());
}

TEST(FrameLoop, MeasuresFramesPerSecond) {
    ManualClock clock;
    FrameLoop loop(clock);
    // The clock moves after each step, so step i sees 10 * i ms and the 121 steps span 1.2 s at
    // 100 frames per second.
    for (int i = 0; i <= 120; ++i) {
        loop.step(0.01);
        clock.advance_ms(10);
    }
    EXPECT_NEAR(loop.fps(), 100.0, 1.0);
}

TEST(FrameLoop, RunStopsOnQuitWithTheStatus) {
    SystemClock clock;
    FrameLoop loop(clock);
    // 200 frames per second means 5 ms a frame, so about ten frames fit before the quit at 50 ms;
    // asking for only five leaves room for a slow machine.
    loop.set_target_fps(200);
    loop.after(0.05, [&] { loop.quit(3); });
    EXPECT_EQ(loop.run(), 3);
    EXPECT_GE(loop.frame_count(), 5u);
}

// A handler that makes itself ready again stands for a peer that keeps its socket full.
TEST(FrameLoop, EndlessReadyInputStillLetsEveryFrameAndTimerRun) {
    ManualClock clock;
    FrameLoop loop(clock);
    uint64_t handled = 0;
    // Needs a named std::function because the handler posts itself again; each run queues the next
    // one, so the io queue is never empty.
    std::function<void()> flood = [&] {
        ++handled;
        boost::asio::post(loop.io(), flood);
    };
    boost::asio::post(loop.io(), flood);
    int frames = 0;
    bool fired = false;
    auto on_frame = loop.on_frame([&](double) { ++frames; });
    loop.after(0.02, [&] { fired = true; });
    for (int i = 0; i < 3; ++i) {
        clock.advance_ms(10);
        loop.step(0.01);
    }
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(fired);
    // More than three handlers in three frames means that a frame may run several, while the upper
    // bound holds each frame to its budget on average. Work is still ready whenever the budget
    // ends, so all three frames count as overruns.
    EXPECT_GT(handled, 3u);
    EXPECT_LE(handled, 3u * FrameLoop::IO_HANDLERS_PER_FRAME);
    EXPECT_EQ(loop.io_budget_overruns(), 3u);
    // `flood` and `handled` are declared after the loop and so destroyed before it, while a queued
    // copy still refers to them.
    loop.io().stop();  // the chain holds `flood` by reference
}

TEST(FrameLoop, ReportsTheLongestFrameOfAPeriodAndStartsAfresh) {
    ManualClock clock;
    FrameLoop loop(clock);
    for (double d : {0.016, 0.25, 0.017}) loop.step(d);
    EXPECT_DOUBLE_EQ(loop.take_longest_frame(), 0.25);
    // Taking the value also resets it: without that, the second read would still give 0.25.
    loop.step(0.02);
    EXPECT_DOUBLE_EQ(loop.take_longest_frame(), 0.02);
}

#ifndef NDEBUG
// Work handed to a loop from a thread that does not run it stops a debug build at once, so
// that any test that makes such a call fails, whatever it checks.
TEST(FrameLoopThreadDeathTest, WorkHandedInFromAnotherThreadStopsTheProgram) {
    // This style starts the test program afresh for the child process instead of going on from a
    // fork, which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ManualClock clock;
    FrameLoop loop(clock);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"FrameLoop::defer", [&] { loop.defer([] {}); }},
        {"FrameLoop::after", [&] { loop.after(1.0, [] {}); }},
        {"FrameLoop::on_frame", [&] { auto c = loop.on_frame([](double) {}); }},
    };
    for (const auto& [name, call] : calls) {
        // The thread is started inside the death statement, so the forbidden call happens only in
        // the child process and the parent's loop stays untouched for the next row. The name from
        // the table must appear in the child's error output.
        EXPECT_DEATH(
            {
                std::thread other(call);
                other.join();
            },
            std::string(name) + " called on thread")
            << name;
    }
}
#endif

// The thread that runs the loop owns it while it runs; before and after, the one that holds it.
TEST(FrameLoop, RunningTakesTheLoopForTheRunningThread) {
    ManualClock clock;
    FrameLoop loop(clock);
    EXPECT_TRUE(loop.on_loop_thread());
    std::promise<bool> running;
    boost::asio::post(loop.io(), [&] { running.set_value(loop.on_loop_thread()); });
    std::thread runner([&] { loop.run_handlers(); });
    // get() blocks until the posted handler has run, so the next check happens while the runner
    // holds the loop.
    EXPECT_TRUE(running.get_future().get());  // the runner's handler ran on the loop's thread
    EXPECT_FALSE(loop.on_loop_thread());      // and this one is not it meanwhile
    // defer() may only be called on the loop's thread, so the quit is posted to the io context
    // first and deferred from there.
    boost::asio::post(loop.io(), [&] { loop.defer([&] { loop.quit(); }); });
    runner.join();
    EXPECT_TRUE(loop.on_loop_thread());  // given back when the run ended
}

}  // namespace
}  // namespace talvor
