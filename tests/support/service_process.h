// Starts a development service (talvor-record-service, talvor-directory-service) as a child
// process on an ephemeral loopback port, and makes plain blocking requests to it (it runs in
// another process, so blocking here never stalls it).
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace talvor::test {

class ServiceProcess {
public:
    // `args` starts with the program's path. The service's first line names the bound port:
    // "[Tag] Dinleniyor: 127.0.0.1:PORT".
    explicit ServiceProcess(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            _pid = -1;
            close(out[0]);
            return;
        }
        // Kept open until stop(), so that a later line on the service's output finds a reader.
        _out = out[0];
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            char buf[256];
            const ssize_t n = read(_out, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        const size_t nl = line.find('\n');
        const size_t colon = line.rfind(':', nl);
        if (nl != std::string::npos && colon != std::string::npos)
            _port = std::atoi(line.substr(colon + 1, nl - colon - 1).c_str());
    }

    ~ServiceProcess() { stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    void stop() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            int status = 0;
            waitpid(_pid, &status, 0);
            _pid = -1;
        }
        if (_out >= 0) close(_out);
        _out = -1;
    }

    // The service's further output until a line holds `needle` (or `timeout_ms` pass).
    std::string read_until(const std::string& needle, int timeout_ms = 10000) {
        std::string text;
        while (_out >= 0 && text.find(needle) == std::string::npos) {
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) break;
            char buf[256];
            const ssize_t n = read(_out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    bool ok() const { return _pid > 0 && _port > 0; }
    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    pid_t _pid = -1;
    int _out = -1;
    int _port = 0;
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// One blocking request; status 0 when it failed.
inline HttpAnswer blocking_request(const std::string& method, const std::string& url, const std::string& body = {},
                                   const std::vector<std::string>& header_lines = {}) {
    HttpAnswer answer;
    CURL* easy = curl_easy_init();
    if (!easy) return answer;
    curl_slist* headers = nullptr;
    for (const std::string& h : header_lines) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return answer;
}

}  // namespace talvor::test
