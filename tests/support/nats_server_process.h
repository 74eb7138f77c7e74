// A private nats-server (Debian's) for tests: listening on 127.0.0.1 and a free port, with
// its log in a folder of its own, started and stopped by the test; never a system service.
// stop() and start() again bring it back on the same port, as a restarted bus server would.
//
//   test::NatsServerProcess nats;
//   ASSERT_TRUE(nats.ok());
//   options.nats_url = nats.url();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"

extern char** environ;

namespace talvor::test {

class NatsServerProcess {
public:
    // `extra` goes on the server's command line (e.g. "--user", "u", "--pass", "p").
    explicit NatsServerProcess(std::vector<std::string> extra = {})
        : _dir("nats"), _port(free_port(false)), _extra(std::move(extra)) {
        // A free port can be taken by a test running beside this one before the server binds
        // it: then this server ends at once and another port is tried.
        for (int attempt = 0; attempt < 3 && !start(); ++attempt) _port = free_port(false);
    }
    ~NatsServerProcess() { stop(); }
    NatsServerProcess(const NatsServerProcess&) = delete;
    NatsServerProcess& operator=(const NatsServerProcess&) = delete;

    // Starts the server and waits (up to 10 s) until its own log says it is ready: a server
    // of another test on the same port would accept connections too.
    bool start() {
        if (_pid > 0) return true;
        const size_t ready_before = times_ready();
        const std::string program = program_path();
        std::vector<std::string> args = {program,          "-a", "127.0.0.1", "-p", std::to_string(_port),
                                         "-l",             (_dir / "nats.log").string(), "--pid",
                                         (_dir / "nats.pid").string()};
        args.insert(args.end(), _extra.begin(), _extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            _pid = -1;
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (times_ready() > ready_before && accepts()) return true;
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) == _pid) break;  // it died at start
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return false;
    }

    void stop() {
        if (_pid <= 0) return;
        kill(_pid, SIGKILL);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
    }

    bool ok() const { return _pid > 0; }
    int port() const { return _port; }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(_port); }

    static std::string program_path() {
        for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
            if (std::filesystem::exists(p)) return p;
        return "nats-server";
    }

private:
    // How often the log says "Server is ready": once per start, the log being kept across them.
    size_t times_ready() const {
        std::ifstream in(_dir / "nats.log");
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("Server is ready") != std::string::npos) ++n;
        return n;
    }

    bool accepts() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    TempDir _dir;
    int _port;
    std::vector<std::string> _extra;
    pid_t _pid = -1;
};

}  // namespace talvor::test
