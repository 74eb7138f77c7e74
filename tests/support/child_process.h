// A child process (the game server, the directory service) whose standard output and error
// are read as lines through a pipe, without blocking the test's thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace talvor::test {

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                 std::vector<std::string> unset = {}) {
        int fds[2];
        if (args.empty() || pipe(fds) != 0) return;
        _pid = fork();
        if (_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            for (const std::string& name : unset) unsetenv(name.c_str());
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        _out = fds[0];
        fcntl(_out, F_SETFL, O_NONBLOCK);
    }
    ~ChildProcess() { stop(SIGKILL); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Ends the process with `sig` and waits for it; its exit status, or -1 when it had none.
    int stop(int sig = SIGTERM) {
        int status = -1;
        if (_pid > 0) {
            kill(_pid, sig);
            waitpid(_pid, &status, 0);
            _pid = -1;
            read();
        }
        if (_out >= 0) close(_out);
        _out = -1;
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void read() {
        if (_out < 0) return;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(_out, buf, sizeof buf)) > 0) _partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = _partial.find('\n')) != std::string::npos) {
            _lines.push_back(_partial.substr(0, nl));
            _partial.erase(0, nl + 1);
        }
    }
    // The first line read so far that matches, or empty.
    std::string find(const std::regex& pattern) {
        read();
        for (const std::string& l : _lines)
            if (std::regex_search(l, pattern)) return l;
        return {};
    }
    std::string output() {
        read();
        std::string all;
        for (const std::string& l : _lines) all += l + "\n";
        return all;
    }
    bool started() const { return _pid > 0; }
    // The lines read so far (read() takes in what arrived since).
    const std::vector<std::string>& lines() const { return _lines; }
    // The last line read so far that begins with `prefix`, or empty.
    std::string last(const std::string& prefix) const {
        for (auto it = _lines.rbegin(); it != _lines.rend(); ++it)
            if (it->starts_with(prefix)) return *it;
        return {};
    }
    bool has(const std::string& line) const {
        for (const std::string& l : _lines)
            if (l == line) return true;
        return false;
    }
    void signal(int sig) {
        if (_pid > 0) kill(_pid, sig);
    }
    // The exit status once the process ended within `seconds` (128 + the signal when a signal
    // ended it), calling `meanwhile` as it waits; -1 when it is still running.
    int wait_exit(double seconds, const std::function<void()>& meanwhile) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            meanwhile();
            read();
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                read();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::poll(nullptr, 0, 10);
        }
        return -1;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _partial;
    std::vector<std::string> _lines;
};

}  // namespace talvor::test
