// The password pool: work on the workers, completions on the loop's thread, the queue bound,
// and a pool destroyed with work under way.
#include "server/password_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "server/password_hasher.h"

namespace talvor {
namespace {

// Checks which thread a job's work and its completion run on, how many jobs the pool admits, and
// what becomes of jobs still under way when it is destroyed. With workers, completions arrive
// while the test drives the FrameLoop, which pump_until() does in turns of up to 2 ms. It waits
// ten real seconds at most, so a lost completion fails the test instead of hanging it.
bool pump_until(FrameLoop& loop, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(2));
        loop.step(0.0);
    }
    return done();
}

TEST(PasswordPool, WorkRunsOffTheLoopThreadAndResultsArriveOnIt) {
    ManualClock clock;
    FrameLoop loop(clock);
    PasswordPool pool(loop, 2);
    const auto loop_thread = std::this_thread::get_id();
    const auto record = PasswordHasher::make_record("dogru-sifre");
    std::atomic<int> off_thread{0};
    std::vector<std::pair<int, bool>> results;
    for (int i = 0; i < 8; ++i) {
        const std::string tried = i % 2 ? "dogru-sifre" : "yanlis";
        // The worker writes the verdict and the completion reads it; both lambdas share ownership,
        // as this variable ends with the iteration.
        auto ok = std::make_shared<bool>(false);
        ASSERT_TRUE(pool.submit(
            [&, tried, ok] {
                // Atomic because two workers may count at once; results needs no lock, being
                // touched on the loop's thread alone.
                if (std::this_thread::get_id() != loop_thread) ++off_thread;
                *ok = PasswordHasher::verify(tried, record);
            },
            [&, i, ok] {
                EXPECT_EQ(std::this_thread::get_id(), loop_thread);
                results.emplace_back(i, *ok);
            }));
    }
    // Finished work still counts until its completion has run on the loop, which has not turned
    // yet.
    EXPECT_EQ(pool.in_flight(), 8u);
    ASSERT_TRUE(pump_until(loop, [&] { return results.size() == 8; }));
    EXPECT_EQ(off_thread.load(), 8);
    EXPECT_EQ(pool.in_flight(), 0u);
    // Two workers can finish out of order, so the verdict is checked by job number, not by
    // position.
    for (const auto& [i, ok] : results) EXPECT_EQ(ok, i % 2 == 1) << i;
}

TEST(PasswordPool, RefusesPastTheBoundAndDropsCompletionsWhenDestroyed) {
    ManualClock clock;
    FrameLoop loop(clock);
    std::atomic<bool> release{false};
    int delivered = 0;
    {
        PasswordPool pool(loop, 1);
        // The first job holds the single worker; it counts towards the bound like those waiting
        // behind it.
        for (size_t i = 0; i < PasswordPool::MAX_QUEUED; ++i) {
            ASSERT_TRUE(pool.submit(
                [&] {
                    while (!release) std::this_thread::yield();
                },
                [&] { ++delivered; }));
        }
        EXPECT_FALSE(pool.submit([] {}, [&] { ++delivered; }));
        // Must come before the closing brace, or the worker would still be spinning while the pool
        // is destroyed.
        release = true;
    }
    loop.step(0.0);
    EXPECT_EQ(delivered, 0);
}

TEST(PasswordPool, WithoutThreadsEverythingRunsInsideSubmit) {
    ManualClock clock;
    FrameLoop loop(clock);
    PasswordPool pool(loop, 0);
    bool got = false;
    // No loop step follows: the completion has to see the work's result before submit() returns.
    ASSERT_TRUE(pool.submit([&] { got = true; }, [&] { EXPECT_TRUE(got); }));
    EXPECT_TRUE(got);
    EXPECT_EQ(pool.in_flight(), 0u);
}

}  // namespace
}  // namespace talvor
