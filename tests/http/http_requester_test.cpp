/*
 * Runs the HTTP client against a record service process, over real loopback sockets. The fixture
 * gives each test its own service and frame loop; a requester bound to that loop starts an
 * exchange, and the test pumps the loop until the completion callback has stored the answer.
 * Starting reports a refusal at once through its return value, while whatever goes wrong later
 * arrives as the result of the completion. Rules added to the service beforehand make it delay,
 * close or answer with a chosen status for one method and path.
 */
#include "engine/http/http_requester.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "engine/loop/frame_loop.h"
#include "support/pump.h"
#include "support/record_service_process.h"

namespace talvor {
namespace {

using nlohmann::json;
using test::pump_until;
using test::RecordServiceProcess;

class HttpRequesterTest : public ::testing::Test {
protected:
    // ASSERT in SetUp keeps the test body from running when there is no service to talk to.
    void SetUp() override { ASSERT_TRUE(service.ok()) << "record service did not start"; }

    // Runs one exchange on `http` and waits for its completion.
    std::optional<HttpResponse> exchange(HttpRequester& http, const std::string& url, HttpMethod method,
                                         const std::vector<std::string>& headers = {}, std::string body = {}) {
        // Stays empty until the completion runs, so has_value() is the sign that the exchange
        // ended. If the pump gives up first, the caller gets nullopt, which is why the tests
        // assert the result before they dereference it.
        std::optional<HttpResponse> got;
        // Subscribed before the request starts, so a completion cannot be missed.
        Connection c = http.on_completed([&](const HttpResponse& r) { got = r; });
        EXPECT_EQ(http.request(url, method, headers, std::move(body)), HttpStart::OK);
        EXPECT_TRUE(pump_until(loop, [&] { return got.has_value(); }));
        return got;
    }

    RecordServiceProcess service;
    ManualClock clock;
    // Built from clock, so it has to be declared after it: members are initialised in declaration
    // order.
    FrameLoop loop{clock};
};

// A loopback port with nothing listening on it.
int closed_port() {
    // addr{} leaves the port at 0, so bind lets the system pick a free one and getsockname reads
    // it back. There is no listen call and the socket is closed before returning, so a connect to
    // that port is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(HttpRequesterTest, SendsMethodHeadersAndBody) {
    struct Case {
        HttpMethod method;
        std::string body;
    };
    // An empty body, one with control characters and multi-byte UTF-8, a short one, and one of 3
    // << 20 = 3145728 bytes, which has to arrive complete as well.
    const std::vector<Case> cases = {{HttpMethod::GET, ""},
                                     {HttpMethod::PUT, "{\n\t\"ğüş\": 1\n}"},
                                     {HttpMethod::POST, "{\"players\": 3}"},
                                     {HttpMethod::PUT, std::string(3 << 20, 'x')}};
    // One requester serves all four cases, so it must also be reusable after each finished
    // exchange.
    HttpRequester http(loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(http_method_name(c.method));
        auto r = exchange(http, service.url() + "/echo?q=1", c.method, {"X-Talvor: bir iki", "Content-Type: application/json"},
                          c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result, http_result::OK);
        EXPECT_EQ(r->status, 200);
        const json echo = json::parse(r->body);
        EXPECT_EQ(echo["method"], http_method_name(c.method));
        EXPECT_EQ(echo["target"], "/echo?q=1");
        EXPECT_EQ(echo["headers"]["X-Talvor"], "bir iki");
        EXPECT_EQ(echo["headers"]["Content-Type"], "application/json");
        // HTTP clients may add "Expect: 100-continue" to a large upload and hold the body back for
        // an interim answer. No case may send it, the 3 MiB one included.
        EXPECT_FALSE(echo["headers"].contains("Expect"));
        EXPECT_EQ(echo["body"], c.body);
    }
}

TEST_F(HttpRequesterTest, AnyAnswerCompletesWithItsStatus) {
    // The rule names PUT only, so the GET of the same path below still gets the 401.
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"status", 503}}));
    HttpRequester http(loop);
    struct Case {
        std::string path;
        HttpMethod method;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"/db", HttpMethod::GET, 401},
                                           {"/nowhere", HttpMethod::GET, 404},
                                           {"/db", HttpMethod::PUT, 503}}) {
        SCOPED_TRACE(c.path);
        auto r = exchange(http, service.url() + c.path, c.method, {}, "{}");
        ASSERT_TRUE(r);
        // OK says that an answer arrived, whatever it was: 401, 404 and 503 are told apart by the
        // status alone.
        EXPECT_EQ(r->result, http_result::OK);
        EXPECT_EQ(r->status, c.status);
    }
}

TEST_F(HttpRequesterTest, FailuresGiveDistinctResultsAndNoStatus) {
    // The two rules share a path but differ in method, so the GET is held for 1.5 s, well past the
    // 0.3 s time-out set below, while the PUT has its connection closed.
    ASSERT_TRUE(service.add_rule("GET", "/db", 1, {{"delay_ms", 1500}}));
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"close", true}}));
    struct Case {
        const char* name;
        std::string url;
        HttpMethod method;
        HttpResult result;
    };
    const std::vector<Case> cases = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/db", HttpMethod::GET,
         http_result::CANT_CONNECT},
        {"time-out", service.url() + "/db", HttpMethod::GET, http_result::TIMEOUT},
        {"closed without answer", service.url() + "/db", HttpMethod::PUT, http_result::NO_RESPONSE},
        {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(service.port()) + "/echo", HttpMethod::GET,
         http_result::TLS_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new requester for each case, so nothing from one failure can carry over into the next.
        HttpRequester http(loop);
        http.set_timeout(0.3);
        auto r = exchange(http, c.url, c.method, {}, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result, c.result);
        // Without an HTTP answer there is no status to report, so it stays 0.
        EXPECT_EQ(r->status, 0);
    }
}

TEST_F(HttpRequesterTest, ReachesAnIpv6LoopbackService) {
    RecordServiceProcess v6("t", {"--host", "::1"});
    ASSERT_TRUE(v6.ok());
    HttpRequester http(loop);
    // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
    // the port.
    auto r = exchange(http, "http://[::1]:" + std::to_string(v6.port()) + "/echo", HttpMethod::POST, {}, "v6");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["body"], "v6");
}

TEST_F(HttpRequesterTest, BodyPastTheLimitFails) {
    HttpRequester http(loop);
    // The echo returns the 100 posted bytes inside its JSON, so the answer is certain to pass 16
    // bytes.
    http.set_max_body_bytes(16);
    auto r = exchange(http, service.url() + "/echo", HttpMethod::POST, {}, std::string(100, 'a'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, http_result::BODY_TOO_LARGE);
    // The part received before the limit is not handed over.
    EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpRequesterTest, RefusesToStartWhatItCannotSendSafely) {
    HttpRequester http(loop);
    // Other schemes, text that is no URL and an empty string are refused by request() itself, so
    // no completion has to be awaited.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url", ""}) {
        EXPECT_EQ(http.request(url, HttpMethod::GET), HttpStart::BAD_URL) << url;
    }
    // A line break inside a value would end that header and let the rest of the string go out as a
    // second one.
    EXPECT_EQ(http.request(service.url() + "/echo", HttpMethod::GET, {"X-A: b\r\nX-Injected: 1"}),
              HttpStart::BAD_HEADER);
    // A refused start must leave the requester idle, or the next valid request would be turned
    // away as BUSY.
    EXPECT_FALSE(http.busy());

    // The loop is not pumped between the two calls, so the first exchange is still open when the
    // second is tried. It is also still open when the requester is destroyed at the end of the
    // test.
    ASSERT_EQ(http.request(service.url() + "/echo", HttpMethod::GET), HttpStart::OK);
    EXPECT_TRUE(http.busy());
    EXPECT_EQ(http.request(service.url() + "/echo", HttpMethod::GET), HttpStart::BUSY);
}

TEST_F(HttpRequesterTest, RequestersRunSideBySide) {
    // The delayed request starts first. If exchanges queued behind one another, the order would be
    // slow, fast; only when they overlap can fast finish within the 400 ms.
    ASSERT_TRUE(service.add_rule("GET", "/db", 1, {{"delay_ms", 400}, {"status", 500}}));
    HttpRequester slow(loop), fast(loop);
    std::vector<std::string> order;
    Connection a = slow.on_completed([&](const HttpResponse&) { order.push_back("slow"); });
    Connection b = fast.on_completed([&](const HttpResponse&) { order.push_back("fast"); });
    ASSERT_EQ(slow.request(service.url() + "/db", HttpMethod::GET), HttpStart::OK);
    ASSERT_EQ(fast.request(service.url() + "/echo", HttpMethod::GET), HttpStart::OK);
    ASSERT_TRUE(pump_until(loop, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(HttpRequesterTest, CompletionMayStartTheNextRequestOrDestroyTheRequester) {
    // Held by pointer so that the completion can destroy it.
    auto http = std::make_unique<HttpRequester>(loop);
    int completions = 0;
    Connection c = http->on_completed([&](const HttpResponse& r) {
        // The requester is already idle when the completion runs; otherwise the request started
        // from inside it would return BUSY.
        EXPECT_FALSE(http->busy());
        if (++completions == 1) {
            EXPECT_EQ(http->request(service.url() + "/echo", HttpMethod::POST, {}, "second"), HttpStart::OK);
        } else {
            EXPECT_EQ(json::parse(r.body)["body"], "second");
            // Destroys the requester while its own completion is still on the stack, so it must
            // not touch its members once the callback returns.
            http.reset();
        }
    });
    ASSERT_EQ(http->request(service.url() + "/echo", HttpMethod::GET), HttpStart::OK);
    ASSERT_TRUE(pump_until(loop, [&] { return http == nullptr; }));
    EXPECT_EQ(completions, 2);
    // Gives handlers still queued for the destroyed requester a chance to run, so that a late use
    // of it would show up here.
    test::pump_for(loop, 0.1);
}

TEST_F(HttpRequesterTest, CancelledExchangeNeverCompletesAndTheRequesterIsReusable) {
    ASSERT_TRUE(service.add_rule("GET", "/db", 1, {{"delay_ms", 300}}));
    HttpRequester http(loop);
    std::vector<std::string> bodies;
    Connection c = http.on_completed([&](const HttpResponse& r) { bodies.push_back(json::parse(r.body)["target"]); });
    ASSERT_EQ(http.request(service.url() + "/db", HttpMethod::GET), HttpStart::OK);
    // Long enough for the request to get going, yet far short of the 300 ms delay, so the cancel
    // hits an open exchange.
    test::pump_for(loop, 0.05);
    http.cancel();
    EXPECT_FALSE(http.busy());
    ASSERT_EQ(http.request(service.url() + "/echo", HttpMethod::GET), HttpStart::OK);
    ASSERT_TRUE(pump_until(loop, [&] { return !bodies.empty(); }));
    // Waits past the 300 ms at which the cancelled answer was due. Had it still completed, "/db"
    // would be in bodies too.
    test::pump_for(loop, 0.5);
    EXPECT_EQ(bodies, (std::vector<std::string>{"/echo"}));
}

}  // namespace
}  // namespace talvor
