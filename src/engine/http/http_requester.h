// Non-blocking HTTP requests on the frame loop.
//
//   HttpRequester http(loop);
//   http.set_timeout(15.0);
//   Connection c = http.on_completed([](const HttpResponse& r) { ... });
//   if (http.request(url, HttpMethod::PUT, {"Content-Type: application/json"}, text) != HttpStart::OK) ...
//
// Each requester runs at most one exchange at a time; any number of requesters may run side
// by side. libcurl's sockets and timer are waited on by the loop's reactor, so nothing blocks
// and an idle program sleeps. The completion is delivered between frames, never from inside
// request(), and a listener may start the next request or destroy the requester.
//
// TLS peer and host verification are always on; there is no switch to turn them off. A
// requester must be destroyed before its FrameLoop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/events/signal.h"

namespace talvor {

class FrameLoop;

enum class HttpMethod { GET, PUT, POST };

// How an exchange ended: OK when an answer arrived, whatever its status. The numbers are the
// ones operators see in log lines ("sonuç 4 zaman aşımı"), so they never change.
enum class HttpResult : int {
    OK = 0,
    CANT_CONNECT = 1,    // connection refused or unreachable
    CANT_RESOLVE = 2,    // host name not resolved
    TLS_FAILURE = 3,     // handshake or certificate verification failed
    TIMEOUT = 4,         // the exchange took longer than the time-out
    NO_RESPONSE = 5,     // the connection ended before a whole answer arrived
    BODY_TOO_LARGE = 6,  // the answer's body passed the size limit
    FAILED = 7,          // any other failure
};
namespace http_result {
using enum HttpResult;
}
// A result as operators read it: its number and its name, "4 zaman aşımı".
std::string http_result_text(HttpResult result);

// Why request() could not start an exchange.
enum class HttpStart { OK, BUSY, BAD_URL, BAD_HEADER, FAILED };

struct HttpResponse {
    HttpResult result = HttpResult::OK;
    int status = 0;  // 0 when no answer arrived
    std::string body;
};

class HttpRequester {
public:
    static constexpr size_t DEFAULT_MAX_BODY_BYTES = size_t{64} << 20;

    explicit HttpRequester(FrameLoop& loop);
    ~HttpRequester();
    HttpRequester(const HttpRequester&) = delete;
    HttpRequester& operator=(const HttpRequester&) = delete;

    // Limit for a whole exchange, in seconds; 0 means none. Applies to requests started later.
    void set_timeout(double seconds);
    double timeout() const;
    void set_max_body_bytes(size_t bytes);
    // Extra trust anchors (PEM file) instead of the system's, e.g. for a pinned certificate.
    void set_ca_file(std::string path);

    // Only http:// and https:// URLs; header lines are "Name: value" without line breaks.
    // The body is sent with PUT and POST.
    HttpStart request(const std::string& url, HttpMethod method, const std::vector<std::string>& headers = {},
                      std::string body = {});
    bool busy() const;
    // Drops the exchange under way; its completion is never delivered.
    void cancel();

    // A listener may take the answer's body (move it out), e.g. a large download it hands on.
    [[nodiscard]] Connection on_completed(std::function<void(HttpResponse&)> fn);

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

const char* http_method_name(HttpMethod method);

}  // namespace talvor
