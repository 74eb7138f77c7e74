/*
 * Decodes an untrusted JSON body into a plain struct without throwing on malformed text. The URL
 * is the gate: until it passes the WebSocket check, the empty answer is returned.
 */
#include "ui/directory_answer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/config.h"

namespace talvor {

DirectoryAnswer decode_directory_answer(std::string_view body) {
    DirectoryAnswer answer;
    // With exceptions off, a parse failure gives a discarded value, which is not an object and so
    // ends at the next line.
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return answer;
    auto u = doc.find("url");
    if (u == doc.end() || !u->is_string() || !Config::is_websocket_url(u->get_ref<const std::string&>())) return answer;
    answer.url = u->get<std::string>();
    auto p = doc.find("protocol");
    if (p != doc.end() && p->is_number()) {
        const double v = p->get<double>();
        // Far outside any version: only its sign matters for the comparison.
        answer.protocol = std::isfinite(v) ? static_cast<int64_t>(std::trunc(std::clamp(v, -1e9, 1e9))) : 0;
    }
    auto a = doc.find("app_version");
    if (a != doc.end()) {
        if (a->is_string()) answer.app_version = a->get<std::string>();
        else if (a->is_number()) answer.app_version = a->dump();
    }
    return answer;
}

}  // namespace talvor
