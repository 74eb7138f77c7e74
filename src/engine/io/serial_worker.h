// One background thread that runs jobs one at a time, in the order they were given: for slow,
// blocking work (synced file writes) that must not hold the game thread and must keep its order.
// Jobs share nothing with the caller but what they capture; results go back through whatever
// the job itself hands over (a queue the owner reads on its own thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace talvor::io {

class SerialWorker {
public:
    explicit SerialWorker(std::string name);
    // Runs what is still queued, then ends the thread.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void submit(std::function<void()> job);
    // Blocks until every job submitted so far has run.
    void wait_idle();

private:
    void _run();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<std::function<void()>> _jobs;
    bool _busy = false;
    bool _stop = false;
    std::string _name;
    std::thread _thread;
};

}  // namespace talvor::io
