// One blocking HTTP/1.1 GET to a loopback port, for tests of endpoints that answer on a thread
// of their own (so blocking here never stalls them).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string>

namespace talvor::test {

struct GetAnswer {
    int status = 0;  // 0: no answer
    std::string body;
    std::string content_type;
};

// Connects, sends the request and reads the complete response on the calling thread. A standard
// exception from these steps is caught and reported as status 0. The host must be a numeric
// address, since make_address parses it without a name lookup and throws on something like
// localhost.
inline GetAnswer http_get(int port, const std::string& target, const std::string& authorization = {},
                           const std::string& host = "127.0.0.1") {
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = boost::asio::ip::tcp;
    GetAnswer answer;
    try {
        boost::asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::seconds(5));
        stream.connect(tcp::endpoint(boost::asio::ip::make_address(host), static_cast<unsigned short>(port)));
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, host);
        // The caller passes the full header value, scheme included; an empty string leaves the
        // header out.
        if (!authorization.empty()) req.set(http::field::authorization, authorization);
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        answer.status = static_cast<int>(res.result_int());
        answer.body = std::move(res.body());
        answer.content_type = std::string(res[http::field::content_type]);
        beast::error_code ec;
        // The error_code overload keeps a failed shutdown, such as on a connection the peer
        // already closed, from throwing and resetting a received status to 0.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
        answer.status = 0;
    }
    return answer;
}

}  // namespace talvor::test
