// Helpers for the real-window tests under Xvfb.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace talvor::test {

// Where a test leaves a screenshot for a person to look at: <build>/artifacts/<name>.
inline std::string artifact(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(TALVOR_TEST_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// Runs a command (no shell) while frames keep running, so the window answers the X server.
// False when it cannot start, fails, or takes longer than 20 s.
inline bool run_pumping(std::vector<std::string> args, const std::function<void()>& pump) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (true) {
        pump();
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace talvor::test
