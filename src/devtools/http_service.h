// What the development HTTP services share: their command-line reading, a loopback
// listener, and the loop that accepts connections until SIGINT or SIGTERM.
#pragma once

#include <utility>  // boost 1.74 awaitable.hpp needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::devtools {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Walks "--flag [value]" arguments; each read takes the value after the current flag.
class ArgumentReader {
public:
    ArgumentReader(int argc, char** argv) : _args(argv + 1, argv + argc) {}

    bool next() {
        if (_next >= _args.size()) return false;
        _flag = _args[_next++];
        return true;
    }
    const std::string& flag() const { return _flag; }

    std::optional<std::string> value() {
        if (_next >= _args.size()) return std::nullopt;
        return _args[_next++];
    }

    template <class T>
    bool text(T& out) {
        auto v = value();
        if (v) out = *v;
        return v.has_value();
    }

    // The whole value must be the number, in range for `out`.
    template <class N>
    bool number(N& out) {
        auto v = value();
        if (!v || v->empty()) return false;
        N parsed{};
        const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), parsed);
        if (error != std::errc() || end != v->data() + v->size()) return false;
        out = parsed;
        return true;
    }

    // Only loopback addresses: these services are never meant to be reachable from elsewhere.
    bool loopback_host(std::string& out) {
        auto v = value();
        if (!v || (*v != "127.0.0.1" && *v != "::1")) return false;
        out = *v;
        return true;
    }

    bool port(int& out) { return number(out) && out >= 0 && out <= 65535; }

private:
    std::vector<std::string> _args;
    size_t _next = 0;
    std::string _flag;
};

// Binds and listens; false (with the reason on the error output, after `tag`) when the address
// is taken or unusable.
inline bool open_acceptor(tcp::acceptor& acceptor, const std::string& host, int port, std::string_view tag) {
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << tag << " Dinlenemedi: " << e.what() << "\n";
        return false;
    }
    return true;
}

// The path of a request target, without its query.
inline std::string request_path(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// The next request on a connection, its body at most `body_limit` bytes.
template <class Stream>
awaitable<Request> read_request(Stream& stream, boost::beast::flat_buffer& buffer, size_t body_limit) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    co_await http::async_read(stream, buffer, parser, use_awaitable);
    co_return parser.release();
}

// Sends the answer, keeping the connection as the request asked; false when it is to close.
template <class Stream>
awaitable<bool> write_response(Stream& stream, const Request& req, Response& res) {
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    const bool keep = res.keep_alive();
    co_await http::async_write(stream, res, use_awaitable);
    co_return keep;
}

template <class Executor>
asio::awaitable<void> pause_ms(Executor executor, int ms) {
    asio::steady_timer wait(executor);
    wait.expires_after(std::chrono::milliseconds(ms));
    co_await wait.async_wait(asio::use_awaitable);
}

template <class Session>
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, Session session) {
    for (;;) {
        try {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
        } catch (const std::exception&) {
            if (!acceptor.is_open()) co_return;
        }
    }
}

// Prints "TAG Dinleniyor: HOST:PORT" (the line launchers wait for), then hands every
// connection to `session` (a socket in, an awaitable out) until SIGINT or SIGTERM.
template <class Session>
int serve_until_signal(asio::io_context& io, tcp::acceptor& acceptor, const std::string& host, std::string_view tag,
                       Session session) {
    const int bound = acceptor.local_endpoint().port();
    std::printf("%.*s Dinleniyor: %s:%d\n", static_cast<int>(tag.size()), tag.data(),
                host == "::1" ? "[::1]" : host.c_str(), bound);
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, accept_connections(acceptor, std::move(session)), asio::detached);
    io.run();
    return 0;
}

}  // namespace talvor::devtools
