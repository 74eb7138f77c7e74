// talvor-record-service: a small record service for development and tests.
//
// Serves, on a loopback address only:
//   GET  /db         the latest document accepted with 200; 404 before the first
//   PUT  /db         stores the body as the document (and in --file when given), answers 200;
//                    a PUT held by a delay rule past one that arrived later keeps the later one
//   POST /heartbeat  {"players": n}, answers 200
// Each of these needs "Authorization: Bearer <token>" (401 otherwise).
//
// For provoking failures, and for tests to see what arrived:
//   GET  /control    {"documents_stored", "document" (text or null), "heartbeats", "last_players",
//                     "requests": [{"method", "path", "authorized", "content_type", "status", "body"}]}
//   POST /control    {"rules": [{"method", "path", "count", "status", "delay_ms", "close"}],
//                     "clear_rules": true, "fail_ratio": 0.3, "ratio_status": 503, "seed": 1,
//                     "clear_log": true, "clear_document": true}
//   any  /echo       answers 200 with {"method", "target", "headers", "body"} (no token needed)
// /control needs the token too. A rule applies to the next `count` requests to /db or
// /heartbeat that match its method and path (empty matches any): it waits delay_ms, then
// closes the connection without an answer (close), answers `status` (when not 0), or serves
// the request normally. fail_ratio answers that share of those requests with ratio_status.
//
// With --tls-cert and --tls-key it speaks HTTPS instead (for testing certificate checks).
//
// The first line on standard output names the bound port:
//   "[Kayıt] Dinleniyor: 127.0.0.1:PORT"
#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devtools/http_service.h"
#include "engine/io/files.h"
#include "engine/text/pcg32.h"

using namespace talvor::devtools;
using json = nlohmann::json;

namespace {

constexpr size_t MAX_BODY_BYTES = size_t{2} << 30;
constexpr size_t MAX_LOGGED_REQUESTS = 1000;

struct Rule {
    std::string method;
    std::string path;
    int count = 1;
    int status = 0;
    int delay_ms = 0;
    bool close = false;
};

// What a request to /db or /heartbeat is to get before (or instead of) normal service.
struct Fault {
    int delay_ms = 0;
    int status = 0;
    bool close = false;
};

class RecordService {
public:
    RecordService(std::string token, std::optional<std::filesystem::path> file)
        : _token(std::move(token)), _file(std::move(file)) {}

    bool load_file() {
        if (!_file || !std::filesystem::exists(*_file)) return true;
        std::string error;
        auto text = talvor::io::read_file(*_file, &error);
        if (!text) {
            std::cerr << "[Kayıt] Dosya okunamadı (" << _file->string() << "): " << error << "\n";
            return false;
        }
        _document = std::move(*text);
        return true;
    }

    void apply_options(const json& options) {
        if (options.contains("clear_rules") && options["clear_rules"].is_boolean() && options["clear_rules"])
            _rules.clear();
        if (options.contains("rules") && options["rules"].is_array()) {
            for (const json& r : options["rules"]) {
                if (!r.is_object()) continue;
                Rule rule;
                rule.method = r.value("method", std::string());
                rule.path = r.value("path", std::string());
                rule.count = r.value("count", 1);
                rule.status = r.value("status", 0);
                rule.delay_ms = r.value("delay_ms", 0);
                rule.close = r.value("close", false);
                const bool status_ok = rule.status == 0 || (rule.status >= 100 && rule.status <= 599);
                if (rule.count > 0 && status_ok) _rules.push_back(rule);
            }
        }
        if (options.contains("fail_ratio") && options["fail_ratio"].is_number())
            _fail_ratio = options["fail_ratio"].get<double>();
        if (options.contains("ratio_status") && options["ratio_status"].is_number_integer()) {
            const int status = options["ratio_status"].get<int>();
            if (status >= 100 && status <= 599) _ratio_status = status;
        }
        if (options.contains("seed") && options["seed"].is_number_unsigned())
            _random.reseed(options["seed"].get<uint64_t>());
        if (options.value("clear_log", false)) _log.clear();
        if (options.value("clear_document", false)) _document.reset();
    }

    Fault take_fault(const std::string& method, const std::string& path) {
        for (auto it = _rules.begin(); it != _rules.end(); ++it) {
            if (!it->method.empty() && it->method != method) continue;
            if (!it->path.empty() && it->path != path) continue;
            Fault f{it->delay_ms, it->status, it->close};
            if (--it->count <= 0) _rules.erase(it);
            return f;
        }
        if (_fail_ratio > 0.0 && _random.next_unit() < _fail_ratio) return Fault{0, _ratio_status, false};
        return Fault{};
    }

    bool authorized(const Request& req) const {
        auto it = req.find(http::field::authorization);
        if (it == req.end()) return false;
        const std::string given(it->value());
        const std::string expected = "Bearer " + _token;
        return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    }

    // The answer to one request that was not faulted away.
    Response serve(const Request& req, const std::string& path, bool is_authorized, int64_t arrival) {
        Response res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        auto finish = [&](http::status status, std::string body) {
            res.result(status);
            res.body() = std::move(body);
        };
        const bool guarded = path == "/db" || path == "/heartbeat" || path == "/control";
        if (guarded && !is_authorized) {
            finish(http::status::unauthorized, "{\"error\":\"unauthorized\"}");
        } else if (path == "/db" && req.method() == http::verb::get) {
            if (_document) finish(http::status::ok, *_document);
            else finish(http::status::not_found, "{\"error\":\"not found\"}");
        } else if (path == "/db" && req.method() == http::verb::put) {
            std::string error;
            if (arrival < _stored_arrival) {
                // Held back (a delay rule) past a document that arrived later: that one is newer.
                finish(http::status::ok, "{}");
            } else if (_file && !talvor::io::write_file_atomic(*_file, req.body(), &error)) {
                std::cerr << "[Kayıt] Yazılamadı (" << _file->string() << "): " << error << "\n";
                finish(http::status::internal_server_error, "{\"error\":\"write failed\"}");
            } else {
                _document = req.body();
                _stored_arrival = arrival;
                ++_documents_stored;
                finish(http::status::ok, "{}");
            }
        } else if (path == "/heartbeat" && req.method() == http::verb::post) {
            json beat = json::parse(req.body(), nullptr, false);
            if (!beat.is_object() || !beat.contains("players") || !beat["players"].is_number_integer()) {
                finish(http::status::bad_request, "{\"error\":\"players\"}");
            } else {
                ++_heartbeats;
                _last_players = beat["players"].get<int64_t>();
                finish(http::status::ok, "{}");
            }
        } else if (path == "/control" && req.method() == http::verb::get) {
            finish(http::status::ok, control_state().dump(-1, ' ', false, json::error_handler_t::replace));
        } else if (path == "/control" && req.method() == http::verb::post) {
            json options = json::parse(req.body(), nullptr, false);
            if (!options.is_object()) {
                finish(http::status::bad_request, "{\"error\":\"not an object\"}");
            } else {
                try {
                    apply_options(options);
                    finish(http::status::ok, "{}");
                } catch (const json::exception&) {
                    finish(http::status::bad_request, "{\"error\":\"options\"}");
                }
            }
        } else if (path == "/echo") {
            json headers = json::object();
            for (const auto& field : req) {
                const std::string name(field.name_string());
                const std::string value(field.value());
                if (headers.contains(name)) headers[name] = headers[name].get<std::string>() + ", " + value;
                else headers[name] = value;
            }
            json echo = {{"method", std::string(req.method_string())},
                         {"target", std::string(req.target())},
                         {"headers", headers},
                         {"body", req.body()}};
            finish(http::status::ok, echo.dump(-1, ' ', false, json::error_handler_t::replace));
        } else if (path == "/db" || path == "/heartbeat" || path == "/control") {
            finish(http::status::method_not_allowed, "{\"error\":\"method\"}");
        } else {
            finish(http::status::not_found, "{\"error\":\"not found\"}");
        }
        return res;
    }

    // Logged when it arrives, so that tests see a request that is still being delayed; the
    // status follows once it is answered (0 for a connection closed without an answer).
    int64_t record(const Request& req, const std::string& path, bool is_authorized) {
        if (path == "/control" || path == "/echo") return -1;
        auto type = req.find(http::field::content_type);
        const int64_t id = ++_last_entry;
        json entry = {{"method", std::string(req.method_string())},
                      {"path", path},
                      {"authorized", is_authorized},
                      {"content_type", type == req.end() ? std::string() : std::string(type->value())},
                      {"status", nullptr},
                      {"body", req.body()}};
        _log.emplace_back(id, std::move(entry));
        if (_log.size() > MAX_LOGGED_REQUESTS) _log.pop_front();
        return id;
    }

    void set_status(int64_t id, int status) {
        for (auto it = _log.rbegin(); it != _log.rend(); ++it) {
            if (it->first == id) {
                it->second["status"] = status;
                return;
            }
        }
    }

    json control_state() const {
        json requests = json::array();
        for (const auto& e : _log) requests.push_back(e.second);
        return {{"documents_stored", _documents_stored},
                {"document", _document ? json(*_document) : json(nullptr)},
                {"heartbeats", _heartbeats},
                {"last_players", _last_players},
                {"requests", requests}};
    }

    void use_tls(asio::ssl::context* tls) { _tls = tls; }

    awaitable<void> session(tcp::socket socket) {
        try {
            if (_tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *_tls);
                co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
                co_await exchange(stream);
            } else {
                co_await exchange(socket);
            }
        } catch (const std::exception&) {
            // The peer went away, failed the handshake or sent something that is not HTTP.
        }
    }

    template <class Stream>
    awaitable<void> exchange(Stream& socket) {
        {
            boost::beast::flat_buffer buffer;
            for (;;) {
                const Request req = co_await read_request(socket, buffer, MAX_BODY_BYTES);
                const std::string path = request_path({req.target().data(), req.target().size()});
                const bool is_authorized = authorized(req);
                const int64_t entry = record(req, path, is_authorized);
                const int64_t arrival = ++_arrivals;

                Fault fault;
                if (path == "/db" || path == "/heartbeat") fault = take_fault(std::string(req.method_string()), path);
                if (fault.delay_ms > 0) co_await pause_ms(socket.get_executor(), fault.delay_ms);
                if (fault.close) {
                    set_status(entry, 0);
                    boost::system::error_code ec;
                    socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
                    socket.lowest_layer().close(ec);
                    co_return;
                }
                Response res;
                if (fault.status != 0) {
                    res = Response{static_cast<http::status>(fault.status), req.version()};
                    res.set(http::field::content_type, "application/json");
                    // 1xx, 204 and 304 answers carry no body.
                    const int code = fault.status;
                    if (code >= 200 && code != 204 && code != 304) res.body() = "{\"error\":\"provoked\"}";
                } else {
                    res = serve(req, path, is_authorized, arrival);
                }
                set_status(entry, static_cast<int>(res.result_int()));
                if (!co_await write_response(socket, req, res)) break;
            }
            boost::system::error_code ec;
            socket.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
        }
    }

private:
    std::string _token;
    asio::ssl::context* _tls = nullptr;
    std::optional<std::filesystem::path> _file;
    std::optional<std::string> _document;
    int64_t _documents_stored = 0;
    int64_t _arrivals = 0;        // requests read so far
    int64_t _stored_arrival = 0;  // when the stored document arrived
    int64_t _heartbeats = 0;
    int64_t _last_players = -1;
    std::vector<Rule> _rules;
    double _fail_ratio = 0.0;
    int _ratio_status = 503;
    talvor::Pcg32 _random{1};
    std::deque<std::pair<int64_t, json>> _log;
    int64_t _last_entry = 0;
};

void usage() {
    std::cerr << "kullanım: talvor-record-service [--host 127.0.0.1|::1] [--port N] [--token T] [--file YOL]\n"
                 "          [--fail-status S --fail-count N] [--delay-ms D --delay-count N] [--close-count N]\n"
                 "          [--fail-ratio R] [--seed N] [--tls-cert PEM --tls-key PEM]\n"
                 "  Token, --token yoksa TLV_API_TOKEN ortam değişkeninden okunur.\n";
}

// The command line, checked; the faults it asks for already in the form /control takes.
struct Arguments {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string token;
    std::optional<std::filesystem::path> file;
    std::string tls_cert, tls_key;
    json options = json::object();
};

// Nothing (after the usage text) when an argument is unknown or lacks a valid value.
std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments out;
    if (const char* env = std::getenv("TLV_API_TOKEN")) out.token = env;
    out.options["rules"] = json::array();
    Rule fail_rule, delay_rule, close_rule;
    fail_rule.count = delay_rule.count = close_rule.count = 0;
    close_rule.close = true;

    for (ArgumentReader args(argc, argv); args.next();) {
        const std::string& a = args.flag();
        bool ok = true;
        if (a == "--host") {
            ok = args.loopback_host(out.host);
        } else if (a == "--port") {
            ok = args.port(out.port);
        } else if (a == "--token") {
            ok = args.text(out.token);
        } else if (a == "--tls-cert") {
            ok = args.text(out.tls_cert);
        } else if (a == "--tls-key") {
            ok = args.text(out.tls_key);
        } else if (a == "--file") {
            ok = args.text(out.file);
        } else if (a == "--fail-status") {
            ok = args.number(fail_rule.status);
            if (ok && fail_rule.count == 0) fail_rule.count = 1;
        } else if (a == "--fail-count") {
            ok = args.number(fail_rule.count);
        } else if (a == "--delay-ms") {
            ok = args.number(delay_rule.delay_ms);
            if (ok && delay_rule.count == 0) delay_rule.count = 1;
        } else if (a == "--delay-count") {
            ok = args.number(delay_rule.count);
        } else if (a == "--close-count") {
            ok = args.number(close_rule.count);
        } else if (a == "--fail-ratio") {
            double r = 0;
            ok = args.number(r);
            out.options["fail_ratio"] = r;
        } else if (a == "--seed") {
            uint64_t seed = 0;
            ok = args.number(seed);
            out.options["seed"] = seed;
        } else {
            ok = false;
        }
        if (!ok) {
            usage();
            return std::nullopt;
        }
    }
    for (const Rule* r : {&close_rule, &delay_rule, &fail_rule}) {
        if (r->count > 0 && (r->close || r->delay_ms > 0 || r->status != 0))
            out.options["rules"].push_back({{"count", r->count}, {"status", r->status}, {"delay_ms", r->delay_ms},
                                            {"close", r->close}});
    }
    return out;
}

// Loads the certificate and key into `tls` when either is given; false (with the reason on
// the error output) when they cannot be read.
bool load_tls(asio::ssl::context& tls, const Arguments& args) {
    try {
        tls.use_certificate_chain_file(args.tls_cert);
        tls.use_private_key_file(args.tls_key, asio::ssl::context::pem);
    } catch (const std::exception& e) {
        std::cerr << "[Kayıt] TLS anahtarı ya da sertifikası okunamadı: " << e.what() << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::optional<Arguments> args = parse_arguments(argc, argv);
    if (!args) return 2;
    if (args->token.empty()) {
        std::cerr << "[Kayıt] Token gerekli (--token veya TLV_API_TOKEN)\n";
        return 2;
    }

    RecordService service(args->token, args->file);
    if (!service.load_file()) return 1;
    service.apply_options(args->options);

    asio::ssl::context tls(asio::ssl::context::tls_server);
    if (!args->tls_cert.empty() || !args->tls_key.empty()) {
        if (!load_tls(tls, *args)) return 1;
        service.use_tls(&tls);
    }

    asio::io_context io;
    tcp::acceptor acceptor(io);
    if (!open_acceptor(acceptor, args->host, args->port, "[Kayıt]")) return 1;
    return serve_until_signal(io, acceptor, args->host, "[Kayıt]",
                                                [&service](tcp::socket s) { return service.session(std::move(s)); });
}
