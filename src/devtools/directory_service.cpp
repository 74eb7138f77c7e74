// talvor-directory-service: the server directory for development and tests.
//
// Serves, on a loopback address only:
//   GET /adres     200 with {"url", "protocol", "app_version"} as the flags set them,
//                  or 404 while --closed
//   GET /control   {"requests": n, "cache_control": the last /adres request's header,
//                   "processes": the realm's processes it would choose from,
//                   "dropped": bus messages refused}
//   GET /, /NAME   with --site DIR: the browser client's page, DIR/index.html and the files
//                  beside it (one level, plain names only)
// In realm mode (--nats=URL: the realm's NATS server) the "url" is the public address of the
// least-loaded live server process that takes logins, from the loads the processes publish
// on the bus (RealmLoads); with none, /adres answers 404, the design's "closed". The URL's
// password never reaches a line.
// Every answer allows any origin (CORS), so that a page served from elsewhere can ask for
// the address; a browser's preflight (OPTIONS) is answered for GET with Cache-Control.
// For provoking failures every /adres request may first wait (--delay-ms), and then be
// answered with a given status (--status), a given body (--body, e.g. one that is not a JSON
// object), or not at all (--close: the connection closes without an answer).
//
// The first line on standard output names the bound port:
//   "[Dizin] Dinleniyor: 127.0.0.1:PORT"
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/post.hpp>

#include "devtools/http_service.h"
#include "devtools/realm_loads.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "server/realm_bus.h"

using namespace talvor;
using namespace talvor::devtools;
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
    std::string site;  // folder of the built page; empty: no page
    std::string nats_url;  // set: realm mode
};

// The files of a built page by their ending; anything else is not served.
const char* site_content_type(const std::string& name) {
    auto ends = [&](std::string_view e) { return name.size() > e.size() && name.ends_with(e); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".wasm")) return "application/wasm";
    if (ends(".data")) return "application/octet-stream";
    if (ends(".png")) return "image/png";
    return nullptr;
}

// A name straight in the page's folder: letters, digits, '-', '_' and inner dots, so no path
// can leave the folder.
bool plain_file_name(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return name.find("..") == std::string::npos;
}

class DirectoryService {
public:
    explicit DirectoryService(Settings settings) : _s(std::move(settings)) {}

    // Realm mode: the loads heard on the bus name the address.
    void follow_realm(const RealmBus* bus, RealmLoads* loads, Clock* clock) {
        _bus = bus;
        _loads = loads;
        _clock = clock;
    }

    Response answer(const Request& req, const std::string& path) {
        Response res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.set(http::field::access_control_allow_origin, "*");
        if (req.method() == http::verb::options) {
            res.result(http::status::no_content);
            res.set(http::field::access_control_allow_methods, "GET");
            res.set(http::field::access_control_allow_headers, "Cache-Control");
            res.set(http::field::access_control_max_age, "600");
        } else if (path == "/control" && req.method() == http::verb::get) {
            json doc = {{"requests", _requests}, {"cache_control", _cache_control}};
            if (_loads) {
                _loads->expire(_clock->now_ms());
                doc["processes"] = _loads->processes().size();
                doc["dropped"] = _bus->dropped();
            }
            res.body() = doc.dump();
        } else if (path == "/adres" && req.method() == http::verb::get) {
            std::optional<std::string> url = _s.url;
            // Only what the realm's processes said, never the flag's address.
            if (!_s.nats_url.empty())
                url = _loads && !_s.closed && _s.status == 0 ? _loads->choose(_clock->now_ms()) : std::nullopt;
            if (_s.status != 0) res.result(static_cast<http::status>(_s.status));
            else if (_s.closed || !url) res.result(http::status::not_found);
            if (_s.body) {
                res.body() = *_s.body;
            } else if (res.result() == http::status::ok) {
                json doc = {{"url", *url}};
                if (_s.protocol) doc["protocol"] = *_s.protocol;
                if (!_s.app_version.empty()) doc["app_version"] = _s.app_version;
                res.body() = doc.dump();
            } else {
                res.body() = "{}";
            }
        } else if (!_s.site.empty() && req.method() == http::verb::get && _site_file(path, res)) {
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
                const Request req = co_await read_request(socket, buffer, MAX_REQUEST_BODY);
                const std::string path = request_path({req.target().data(), req.target().size()});
                if (path == "/adres") {
                    ++_requests;
                    auto it = req.find(http::field::cache_control);
                    _cache_control = it == req.end() ? "" : std::string(it->value());
                    if (_s.delay_ms > 0) co_await pause_ms(socket.get_executor(), _s.delay_ms);
                    if (_s.close) {
                        boost::system::error_code ec;
                        socket.shutdown(tcp::socket::shutdown_both, ec);
                        socket.close(ec);
                        co_return;
                    }
                }
                Response res = answer(req, path);
                if (!co_await write_response(socket, req, res)) break;
            }
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
        } catch (const std::exception&) {
            // The peer went away or sent something that is not HTTP.
        }
    }

private:
    bool _site_file(const std::string& path, Response& res) {
        const std::string name = path == "/" ? "index.html" : path.substr(1);
        const char* type = site_content_type(name);
        if (!type || !plain_file_name(name)) return false;
        std::ifstream in(_s.site + "/" + name, std::ios::binary);
        if (!in) return false;
        res.body().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        res.set(http::field::content_type, type);
        return true;
    }

    Settings _s;
    const RealmBus* _bus = nullptr;
    RealmLoads* _loads = nullptr;
    Clock* _clock = nullptr;
    int64_t _requests = 0;
    std::string _cache_control;
};

void usage() {
    std::cerr << "kullanım: talvor-directory-service [--host 127.0.0.1|::1] [--port N] [--url URL]\n"
                 "          [--protocol N | --no-protocol] [--app-version V] [--closed]\n"
                 "          [--delay-ms D] [--status S] [--body METİN] [--close] [--site KLASÖR]\n"
                 "          [--nats=nats://[kullanıcı:şifre@]host:port | --nats (adres TLV_NATS_URL'de)]\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string host = "127.0.0.1";
    int port = 0;
    Settings settings;

    for (ArgumentReader args(argc, argv); args.next();) {
        const std::string& a = args.flag();
        bool ok = true;
        if (a == "--host") {
            ok = args.loopback_host(host);
        } else if (a == "--port") {
            ok = args.port(port);
        } else if (a == "--url") {
            ok = args.text(settings.url);
        } else if (a == "--protocol") {
            double p = 0;
            ok = args.number(p);
            settings.protocol = p;
        } else if (a == "--no-protocol") {
            settings.protocol.reset();
        } else if (a == "--app-version") {
            ok = args.text(settings.app_version);
        } else if (a == "--closed") {
            settings.closed = true;
        } else if (a == "--delay-ms") {
            ok = args.number(settings.delay_ms) && settings.delay_ms >= 0;
        } else if (a == "--status") {
            ok = args.number(settings.status) && settings.status >= 200 && settings.status <= 599;
        } else if (a == "--body") {
            ok = args.text(settings.body);
        } else if (a == "--close") {
            settings.close = true;
        } else if (a == "--site") {
            ok = args.text(settings.site) && !settings.site.empty();
        } else if (a.starts_with("--nats=")) {
            settings.nats_url = a.substr(7);
            ok = !settings.nats_url.empty();
        } else if (a == "--nats") {
            // The URL from the environment, so that a password stays out of the process list.
            const char* url = std::getenv("TLV_NATS_URL");
            settings.nats_url = url ? url : "";
            ok = !settings.nats_url.empty();
        } else {
            ok = false;
        }
        if (!ok) {
            usage();
            return 2;
        }
    }

    DirectoryService service(settings);
    // The bus's callbacks arrive through the loop's reactor, which serves the requests too.
    SystemClock clock;
    FrameLoop loop(clock);
    asio::io_context& io = loop.io();
    RealmLoads loads;
    std::unique_ptr<RealmBus> bus;
    if (!settings.nats_url.empty()) {
        // Made once the loop runs, so that the listening line stays the first of the output.
        asio::post(io, [&] {
            RealmBus::Options o;
            o.url = settings.nats_url;
            o.process_id = RealmBus::make_process_id();
            o.log = LogSink::standard();
            o.subscription = realm::Load::SUBJECT;
            bus = std::make_unique<RealmBus>(loop, std::move(o), [&loads, &clock](realm::Envelope&& e) {
                if (auto* m = std::get_if<realm::Load>(&e.message)) loads.heard(e.sender, *m, clock.now_ms());
            });
            service.follow_realm(bus.get(), &loads, &clock);
        });
    }
    tcp::acceptor acceptor(io);
    if (!open_acceptor(acceptor, host, port, "[Dizin]")) return 1;
    return serve_until_signal(io, acceptor, host, "[Dizin]",
                                                [&service](tcp::socket s) { return service.session(std::move(s)); });
}
