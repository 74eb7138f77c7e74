// Starts talvor-record-service as a child process on an ephemeral loopback port and talks to
// its control endpoint with plain blocking requests (it runs in another process, so blocking
// here never stalls it).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service_process.h"

namespace talvor::test {

class RecordServiceProcess {
public:
    explicit RecordServiceProcess(std::string token = "test-token", std::vector<std::string> args = {})
        : _token(std::move(token)), _process(command(_token, std::move(args))) {}

    void stop() { _process.stop(); }
    bool ok() const { return _process.ok(); }
    int port() const { return _process.port(); }
    const std::string& token() const { return _token; }
    std::string url() const { return _process.url(); }

    using Answer = HttpAnswer;

    // One blocking request; status 0 when it failed.
    Answer call(const std::string& method, const std::string& path, const std::string& body = {},
                bool with_token = true) const {
        std::vector<std::string> headers;
        if (with_token) headers.push_back("Authorization: Bearer " + _token);
        headers.push_back("Content-Type: application/json");
        return blocking_request(method, url() + path, body, headers);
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
    static std::vector<std::string> command(const std::string& token, std::vector<std::string> args) {
        std::vector<std::string> out = {TALVOR_TEST_BINARY_DIR "/talvor-record-service", "--port", "0", "--token",
                                        token};
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }

    std::string _token;
    ServiceProcess _process;
};

}  // namespace talvor::test
