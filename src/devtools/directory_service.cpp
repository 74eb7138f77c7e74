// talvor-directory-service: the server directory for development and tests.
//
// Serves, on a loopback address only:
//   GET /adres     200 with {"url", "protocol", "app_version"} as the flags set them,
//                  or 404 while --closed
//   GET /control   {"requests": n, "cache_control": the last /adres request's header}
// For provoking failures every /adres request may first wait (--delay-ms), and then be
// answered with a given status (--status), a given body (--body, e.g. one that is not a JSON
// object), or not at all (--close: the connection closes without an answer).
//
// The first line on standard output names the bound port:
//   "[Dizin] Dinleniyor: 127.0.0.1:PORT"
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
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr size_t MAX_REQUEST_BODY = 64 * 1024;

struct Settings {
    std::string url = "ws://127.0.0.1:8080";
    std::optional<double> protocol = 4;
    std::string app_version;
    bool closed = false;
    int delay_ms = 0;
    int status = 0;
    std::optional<std::string> body;
    bool close = false;
};

class DirectoryService {
public:
    explicit DirectoryService(Settings settings) : _s(std::move(settings)) {}

    http::response<http::string_body> answer(const http::request<http::string_body>& req, const std::string& path) {
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        if (path == "/control" && req.method() == http::verb::get) {
            res.body() = json{{"requests", _requests}, {"cache_control", _cache_control}}.dump();
        } else if (path == "/adres" && req.method() == http::verb::get) {
            if (_s.status != 0) res.result(static_cast<http::status>(_s.status));
            else if (_s.closed) res.result(http::status::not_found);
            if (_s.body) {
                res.body() = *_s.body;
            } else if (res.result() == http::status::ok) {
                json doc = {{"url", _s.url}};
                if (_s.protocol) doc["protocol"] = *_s.protocol;
                if (!_s.app_version.empty()) doc["app_version"] = _s.app_version;
                res.body() = doc.dump();
            } else {
                res.body() = "{}";
            }
        } else {
            res.result(http::status::not_found);
            res.body() = "{}";
        }
        return res;
    }

    awaitable<void> session(tcp::socket socket) {
        try {
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(MAX_REQUEST_BODY);
                co_await http::async_read(socket, buffer, parser, use_awaitable);
                http::request<http::string_body> req = parser.release();
                const std::string target(req.target());
                const std::string path = target.substr(0, target.find('?'));
                if (path == "/adres") {
                    ++_requests;
                    auto it = req.find(http::field::cache_control);
                    _cache_control = it == req.end() ? "" : std::string(it->value());
                    if (_s.delay_ms > 0) {
                        asio::steady_timer wait(socket.get_executor());
                        wait.expires_after(std::chrono::milliseconds(_s.delay_ms));
                        co_await wait.async_wait(use_awaitable);
                    }
                    if (_s.close) {
                        boost::system::error_code ec;
                        socket.shutdown(tcp::socket::shutdown_both, ec);
                        socket.close(ec);
                        co_return;
                    }
                }
                http::response<http::string_body> res = answer(req, path);
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                const bool keep = res.keep_alive();
                co_await http::async_write(socket, res, use_awaitable);
                if (!keep) break;
            }
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
        } catch (const std::exception&) {
            // The peer went away or sent something that is not HTTP.
        }
    }

    awaitable<void> listen(tcp::acceptor& acceptor) {
        for (;;) {
            try {
                tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
                asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
            } catch (const std::exception&) {
                if (!acceptor.is_open()) co_return;
            }
        }
    }

private:
    Settings _s;
    int64_t _requests = 0;
    std::string _cache_control;
};

void usage() {
    std::cerr << "kullanım: talvor-directory-service [--host 127.0.0.1|::1] [--port N] [--url URL]\n"
                 "          [--protocol N | --no-protocol] [--app-version V] [--closed]\n"
                 "          [--delay-ms D] [--status S] [--body METİN] [--close]\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string host = "127.0.0.1";
    int port = 0;
    Settings settings;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        auto number = [&](auto& out) -> bool {
            auto v = value();
            if (!v) return false;
            try {
                size_t used = 0;
                if constexpr (std::is_same_v<std::decay_t<decltype(out)>, double>) out = std::stod(*v, &used);
                else out = std::stoi(*v, &used);
                return used == v->size();
            } catch (const std::exception&) {
                return false;
            }
        };
        bool ok = true;
        if (a == "--host") {
            auto v = value();
            ok = v && (*v == "127.0.0.1" || *v == "::1");
            if (ok) host = *v;
        } else if (a == "--port") {
            ok = number(port) && port >= 0 && port <= 65535;
        } else if (a == "--url") {
            auto v = value();
            ok = v.has_value();
            if (ok) settings.url = *v;
        } else if (a == "--protocol") {
            double p = 0;
            ok = number(p);
            settings.protocol = p;
        } else if (a == "--no-protocol") {
            settings.protocol.reset();
        } else if (a == "--app-version") {
            auto v = value();
            ok = v.has_value();
            if (ok) settings.app_version = *v;
        } else if (a == "--closed") {
            settings.closed = true;
        } else if (a == "--delay-ms") {
            ok = number(settings.delay_ms) && settings.delay_ms >= 0;
        } else if (a == "--status") {
            ok = number(settings.status) && settings.status >= 200 && settings.status <= 599;
        } else if (a == "--body") {
            auto v = value();
            ok = v.has_value();
            if (ok) settings.body = *v;
        } else if (a == "--close") {
            settings.close = true;
        } else {
            ok = false;
        }
        if (!ok) {
            usage();
            return 2;
        }
    }

    DirectoryService service(settings);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "[Dizin] Dinlenemedi: " << e.what() << "\n";
        return 1;
    }
    const int bound = acceptor.local_endpoint().port();
    std::printf("[Dizin] Dinleniyor: %s:%d\n", host == "::1" ? "[::1]" : host.c_str(), bound);
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, service.listen(acceptor), asio::detached);
    io.run();
    return 0;
}
