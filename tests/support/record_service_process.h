// Starts talvor-record-service as a child process on an ephemeral loopback port and talks to
// its control endpoint with plain blocking requests (it runs in another process, so blocking
// here never stalls it).
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace talvor::test {

class RecordServiceProcess {
public:
    explicit RecordServiceProcess(std::string token = "test-token", std::vector<std::string> args = {})
        : _token(std::move(token)) {
        std::vector<std::string> argv_text = {TALVOR_TEST_BINARY_DIR "/talvor-record-service", "--port", "0",
                                              "--token", _token};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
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
        _out = out[0];
        // The first line names the port: "[Kayıt] Dinleniyor: 127.0.0.1:PORT".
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

    ~RecordServiceProcess() { stop(); }
    RecordServiceProcess(const RecordServiceProcess&) = delete;
    RecordServiceProcess& operator=(const RecordServiceProcess&) = delete;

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

    bool ok() const { return _pid > 0 && _port > 0; }
    int port() const { return _port; }
    const std::string& token() const { return _token; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

    struct Answer {
        long status = 0;
        std::string body;
    };

    // One blocking request; status 0 when it failed.
    Answer call(const std::string& method, const std::string& path, const std::string& body = {},
                bool with_token = true) const {
        Answer answer;
        CURL* easy = curl_easy_init();
        if (!easy) return answer;
        const std::string target = url() + path;
        curl_slist* headers = nullptr;
        const std::string auth = "Authorization: Bearer " + _token;
        if (with_token) headers = curl_slist_append(headers, auth.c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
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

    nlohmann::json state() const {
        return nlohmann::json::parse(call("GET", "/control").body, nullptr, false);
    }
    bool control(const nlohmann::json& options) const { return call("POST", "/control", options.dump()).status == 200; }
    // Makes the next `count` requests matching method and path get `rule` (status, delay_ms, close).
    bool add_rule(const std::string& method, const std::string& path, int count, nlohmann::json rule) const {
        rule["method"] = method;
        rule["path"] = path;
        rule["count"] = count;
        return control({{"rules", nlohmann::json::array({rule})}});
    }

    // The requests to /db and /heartbeat that arrived, optionally only those with this method.
    std::vector<nlohmann::json> requests(const std::string& method = {}, const std::string& path = {}) const {
        std::vector<nlohmann::json> out;
        const nlohmann::json s = state();
        if (!s.is_object()) return out;
        for (const auto& r : s["requests"]) {
            if (!method.empty() && r["method"] != method) continue;
            if (!path.empty() && r["path"] != path) continue;
            out.push_back(r);
        }
        return out;
    }

private:
    std::string _token;
    pid_t _pid = -1;
    int _out = -1;
    int _port = 0;
};

}  // namespace talvor::test
