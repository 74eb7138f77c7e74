/*
 * Runs jobs on worker threads and brings their completions back through the loop. submit() puts a
 * job in _queue under _mutex and wakes a worker; the worker runs the work and posts the completion
 * to the loop's io_context. _in_flight changes only on the game thread, so it needs no lock.
 */
#include "server/password_pool.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <pthread.h>

#include <string>

#include "engine/loop/frame_loop.h"

namespace talvor {

PasswordPool::PasswordPool(FrameLoop& loop, int threads) : _loop(loop) {
    for (int i = 0; i < threads; ++i) {
        _workers.emplace_back([this, i] {
            // Linux allows 15 characters in a thread name: the prefix takes 13, so numbers up to
            // 99 fit.
            pthread_setname_np(pthread_self(), ("talvor-sifre-" + std::to_string(i)).c_str());
            _run_worker();
        });
    }
}

PasswordPool::~PasswordPool() {
    {
        // Set under the lock, so a worker between its test and its sleep cannot miss the wake-up.
        // A job already running is finished before join() returns.
        std::lock_guard lock(_mutex);
        _stopping = true;
        _queue.clear();
    }
    _wake.notify_all();
    for (std::thread& t : _workers) t.join();
}

bool PasswordPool::submit(Work work, Done done) {
    if (_in_flight >= MAX_QUEUED) return false;
    if (_workers.empty()) {
        work();
        done();
        return true;
    }
    ++_in_flight;
    {
        std::lock_guard lock(_mutex);
        _queue.push_back(Job{std::move(work), std::move(done)});
    }
    _wake.notify_one();
    return true;
}

void PasswordPool::_run_worker() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_stopping) return;
            job = std::move(_queue.front());
            _queue.pop_front();
        }
        // The work must not throw: an exception leaving a thread's function ends the process.
        job.work();
        job.work = nullptr;  // what it captured goes here, off the game thread's time
        // The completion only runs on the game thread; `alive` is read there, never here.
        boost::asio::post(_loop.io(), [this, alive = std::weak_ptr<bool>(_alive), done = std::move(job.done)] {
            if (alive.expired()) return;
            // Counted down before done(), so a completion may submit the next job even when the
            // pool was full.
            --_in_flight;
            done();
        });
    }
}

}  // namespace talvor
