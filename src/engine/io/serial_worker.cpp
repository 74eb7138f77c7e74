/*
 * Callers queue jobs under the mutex and the thread in _run() drains them. Both condition
 * variables pair with that mutex: _wake rouses the worker, _idle the waiters.
 */
#include "engine/io/serial_worker.h"

#include <pthread.h>

namespace talvor::io {

// _thread is declared last, so the queue and mutex exist before _run() starts.
SerialWorker::SerialWorker(std::string name) : _name(std::move(name)), _thread([this] { _run(); }) {}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wake.notify_one();
    _thread.join();
}

void SerialWorker::submit(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void SerialWorker::wait_idle() {
    std::unique_lock lock(_mutex);
    _idle.wait(lock, [this] { return _jobs.empty() && !_busy; });
}

void SerialWorker::_run() {
    // Linux rejects names longer than 15 characters.
    pthread_setname_np(pthread_self(), _name.substr(0, 15).c_str());
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stop || !_jobs.empty(); });
        if (_jobs.empty()) return;  // stopping, and nothing is left
        std::function<void()> job = std::move(_jobs.front());
        _jobs.pop_front();
        // Marks the job that has left the queue but not finished, so wait_idle() keeps waiting
        // while the lock is open.
        _busy = true;
        lock.unlock();
        job();
        lock.lock();
        _busy = false;
        if (_jobs.empty()) _idle.notify_all();
    }
}

}  // namespace talvor::io
