// PasswordPool: password derivations (a few milliseconds of pure CPU each) off the game thread.
//
//   auto ok = std::make_shared<bool>(false);
//   pool.submit([pw, record, ok] { *ok = PasswordHasher::verify(pw, record); },
//               [this, id, ok] { ... on the game thread, *ok is the answer ... });
//
// A job's work runs on one of the worker threads and touches nothing of the game (only what
// it captured, shared with its completion through the capture); its result
// comes back to the game thread as a message that the loop delivers with its other I/O, so
// the game logic stays free of locks. Results may come back in any order across jobs; a
// caller that needs an order keeps one job in flight per stream. With 0 threads (tests) the
// work and its completion run inside submit(), so logic tests stay deterministic.
//
// The workers are the threads "talvor-sifre-N". At most MAX_QUEUED jobs wait or run at once; submit() refuses more. Destroying the pool
// stops the workers; completions not yet delivered are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvor {

class FrameLoop;

class PasswordPool {
public:
    using Work = std::function<void()>;
    using Done = std::function<void()>;
    static constexpr size_t MAX_QUEUED = 256;

    PasswordPool(FrameLoop& loop, int threads);
    ~PasswordPool();
    PasswordPool(const PasswordPool&) = delete;
    PasswordPool& operator=(const PasswordPool&) = delete;

    // False, with nothing started, when MAX_QUEUED jobs are already under way.
    bool submit(Work work, Done done);
    // Jobs submitted whose completion has not been delivered yet.
    size_t in_flight() const { return _in_flight; }
    int threads() const { return static_cast<int>(_workers.size()); }

private:
    struct Job {
        Work work;
        Done done;
    };
    void _run_worker();

    FrameLoop& _loop;
    // Checked by completions on the game thread; gone once the pool is destroyed.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    size_t _in_flight = 0;  // game thread only
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _queue;
    bool _stopping = false;
    std::vector<std::thread> _workers;
};

}  // namespace talvor
