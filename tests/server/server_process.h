// The real program (TALVOR_BINARY) as a server on a free port, in a child process whose output
// the test reads through a pipe.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace talvor::testing {

struct ServerProcess {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    // Starts `talvor --server --port=0` with its data under data_home, no cloud store (nor
    // database) unless `env` names one, and no display. With merge_errors the error output joins the pipe too.
    // `extra` options follow "--port=0".
    bool start(const std::filesystem::path& data_home,
               const std::vector<std::pair<std::string, std::string>>& env = {}, bool merge_errors = false,
               const std::vector<std::string>& extra = {}) {
        const char* binary = std::getenv("TALVOR_BINARY");
        int fds[2];
        if (!binary || pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            if (merge_errors) dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            unsetenv("TLV_API_URL");
            unsetenv("TLV_API_TOKEN");
            unsetenv("TLV_DATABASE_URL");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<const char*> argv = {binary, "--server", "--port=0"};
            for (const std::string& e : extra) argv.push_back(e.c_str());
            argv.push_back(nullptr);
            execv(binary, const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        return pid > 0;
    }

    // Reads the output until a line matches; returns the first capture (or the line).
    std::string wait_for(const std::regex& pattern, double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        size_t scanned = 0;
        while (true) {
            size_t nl;
            while ((nl = output.find('\n', scanned)) != std::string::npos) {
                std::smatch m;
                const std::string line = output.substr(scanned, nl - scanned);
                scanned = nl + 1;
                if (std::regex_search(line, m, pattern)) return m.size() > 1 ? m[1].str() : line;
            }
            if (std::chrono::steady_clock::now() >= deadline || !read_some(50)) return {};
        }
    }

    // False at the end of the output.
    bool read_some(int timeout_ms) {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return true;
        char buf[4096];
        const ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) return false;
        output.append(buf, static_cast<size_t>(n));
        return true;
    }

    // The exit status, after reading the rest of the output; -1 (and the process killed) when
    // it has not exited in time.
    int wait_exit(double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline && read_some(50)) {
        }
        // The output ends a moment before the process can be reaped.
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            ::poll(nullptr, 0, 10);
        if (reaped != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
            return -1;
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

}  // namespace talvor::testing
