// A display for the real-window tests: a private Xvfb started here (and stopped by the same
// object), never the desktop's own DISPLAY, where xdotool would type into the developer's
// windows and two tests run side by side would meet. TALVOR_TEST_DISPLAY names a display to
// use instead (to watch a test). No display and no Xvfb: available() is false and the tests
// skip. DISPLAY points at the chosen display while the object lives, for SDL and the
// programs the test starts, and is put back afterwards.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

extern char** environ;

namespace talvor::test {

class XvfbDisplay {
public:
    XvfbDisplay() {
        if (const char* before = std::getenv("DISPLAY")) _before = before;
        const char* d = std::getenv("TALVOR_TEST_DISPLAY");
        if (d && *d) {
            _display = d;
            setenv("DISPLAY", d, 1);
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                              "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            _pid = -1;
            close(fds[0]);
            return;
        }
        // Xvfb writes the display number when it is ready to accept clients.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            stop();
            return;
        }
        _display = ":" + number;
        setenv("DISPLAY", _display.c_str(), 1);
    }
    ~XvfbDisplay() {
        stop();
        if (_before) setenv("DISPLAY", _before->c_str(), 1);
        else unsetenv("DISPLAY");
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool available() const { return !_display.empty(); }
    const std::string& name() const { return _display; }
    bool own() const { return _pid > 0; }

private:
    void stop() {
        if (_pid <= 0) return;
        kill(_pid, SIGTERM);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
    }

    std::string _display;
    std::optional<std::string> _before;  // DISPLAY as it was
    pid_t _pid = -1;
};

}  // namespace talvor::test
