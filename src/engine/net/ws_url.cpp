// WebSocket URLs, shared by the native transports and the browser's.
#include "engine/net/ws_transport.h"

namespace talvor {

// Cuts the text from the front: scheme, authority up to the first slash, then the target with its
// slash kept. The scheme is matched in lower case only and sets the default port, so a secure URL
// with authority h:9000 ends with port 9000, and with plain h it keeps 443.
std::optional<WsUrl> parse_ws_url(const std::string& text) {
    WsUrl url;
    std::string rest;
    if (text.starts_with("wss://")) {
        url.secure = true;
        rest = text.substr(6);
        url.port = 443;
    } else if (text.starts_with("ws://")) {
        rest = text.substr(5);
        url.port = 80;
    } else {
        return std::nullopt;
    }
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) url.target = rest.substr(slash);
    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        url.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port_text = after.substr(1);
            if (port_text.empty()) return std::nullopt;
        }
    } else {
        // The first colon ends the host, so an IPv6 literal without brackets fails: fe80::1 leaves
        // ":1" as the port text, which is not all digits.
        const size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return std::nullopt;
        }
    }
    if (url.host.empty()) return std::nullopt;
    // A query or fragment with no slash before it ends up in the host and is refused here, as are
    // blanks and control characters.
    for (char c : url.host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '/' || c == '?' || c == '#') return std::nullopt;
    if (!port_text.empty()) {
        // Five digits cannot overflow the int; 99999 gets through the loop and is refused by the
        // range check.
        if (port_text.size() > 5) return std::nullopt;
        int port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
        url.port = port;
    }
    return url;
}

bool ws_origin_allowed(const std::vector<std::string>& allowed, std::string_view origin) {
    if (allowed.empty()) return true;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const std::string& a : allowed) {
        // Equal sizes also keep origin[i] within bounds in the loop below.
        if (a.size() != origin.size()) continue;
        bool same = true;
        for (size_t i = 0; i < a.size() && same; ++i) same = lower(a[i]) == lower(origin[i]);
        if (same) return true;
    }
    return false;
}

// Takes one entry per round and shortens the text past its comma, until nothing is left. The text
// "a/ , ,b" gives a and b.
std::vector<std::string> parse_ws_origins(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '/')) item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
    }
    return out;
}

}  // namespace talvor
