/*
 * Answers operators' HTTP requests on a single thread that runs one io_context, so sessions and
 * the connection count need no lock. start() checks the address, binds, arms the first accept and
 * launches the thread. accept_next() re-arms itself and gives each accepted socket to an
 * AdminSession, which cycles through read(), answer() and respond() until an error or a response
 * without keep-alive closes it. Pending handlers own the session, the acceptor and the shared
 * State, so these live as long as an operation needs them. Figures are read only through the
 * FiguresBoard.
 */
#include "server/admin_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "engine/net/address_scope.h"
#include "server/figures_board.h"
#include "server/live_view.h"
#include "server/metrics_text.h"

namespace talvor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Set anew for each read and each write. The read's ten seconds include the wait for the next
// request, so an idle keep-alive connection is dropped too.
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
constexpr uint32_t HEADER_LIMIT = 8 * 1024;
// The page may run inline script and style, and may fetch only from its own origin, which covers
// /view.json.
constexpr const char* PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'";

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

}  // namespace

// Owned jointly by the accept handler and the sessions, so they never reach back into the
// AdminServer object. The token is a copy taken in start().
struct AdminServer::State {
    std::shared_ptr<FiguresBoard> board;
    std::string token;
    int connections = 0;  // admin thread only
};

namespace {

// One connection. Only the pending handler's shared_ptr keeps it alive: when a handler returns
// without starting another operation, the session is destroyed and its slot in the connection
// count is given back.
class AdminSession : public std::enable_shared_from_this<AdminSession> {
public:
    AdminSession(tcp::socket socket, std::shared_ptr<AdminServer::State> state)
        : _stream(std::move(socket)), _state(std::move(state)) {
        ++_state->connections;
        beast::error_code ec;
        const tcp::endpoint remote = _stream.socket().remote_endpoint(ec);
        if (!ec) {
            asio::ip::address a = remote.address();
            if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
            _peer = a.to_string();
        }
    }
    ~AdminSession() { --_state->connections; }

    void read() {
        // A Beast parser handles one message only, so each request gets a new one. _buffer is
        // kept, as it may already hold the start of a pipelined request.
        _parser.emplace();
        _parser->header_limit(HEADER_LIMIT);
        // No request here needs a body: one sent with Content-Length: 5 fails the read, and the
        // connection closes without a response.
        _parser->body_limit(0);
        _stream.expires_after(REQUEST_TIMEOUT);
        http::async_read(_stream, _buffer, *_parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->answer(self->_parser->release());
        });
    }

private:
    using Request = http::request<http::empty_body>;
    using Response = http::response<http::string_body>;

    void answer(const Request& req) {
        auto res = std::make_shared<Response>(respond(req));
        // The version goes first because keep_alive() writes the Connection field according to it:
        // HTTP/1.0 has to state keep-alive, HTTP/1.1 implies it.
        res->version(req.version());
        res->keep_alive(req.keep_alive());
        res->set(http::field::server, "Talvor");
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        const size_t length = res->body().size();
        res->prepare_payload();
        // HEAD reports the length GET would have sent, without the body: for "ok\n" the header
        // says 3 and nothing follows. The length is therefore taken before the body is cleared.
        if (req.method() == http::verb::head) {
            res->body().clear();
            res->content_length(length);
        }
        _stream.expires_after(REQUEST_TIMEOUT);
        // async_write only refers to the message, so the handler holds res until the write is
        // done.
        http::async_write(_stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            if (ec || !res->keep_alive()) return self->close();
            self->read();
        });
    }

    Response text(http::status status, std::string body, const char* type = "text/plain; charset=utf-8") {
        Response res{status, 11};
        res.set(http::field::content_type, type);
        res.body() = std::move(body);
        return res;
    }

    // Access is checked before method and path, so a refused peer gets 401 whatever it asks for
    // and learns nothing about which paths exist.
    Response respond(const Request& req) {
        const auto authorization = req[http::field::authorization];
        if (!AdminServer::request_allowed(_peer, std::string_view(authorization.data(), authorization.size()),
                                          _state->token)) {
            Response res = text(http::status::unauthorized, "Yetkisiz: Authorization: Bearer <TLV_ADMIN_TOKEN> gerekli\n");
            res.set(http::field::www_authenticate, "Bearer");
            return res;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            Response res = text(http::status::method_not_allowed, "Yalnızca GET\n");
            res.set(http::field::allow, "GET, HEAD");
            return res;
        }
        std::string_view target(req.target().data(), req.target().size());
        // "/metrics?x=1" is matched as "/metrics"; without a "?" find() gives npos and the whole
        // target stays.
        target = target.substr(0, target.find('?'));
        const FiguresBoard& board = *_state->board;
        LiveFigures live;
        live.since_last_frame_s = std::chrono::duration<double>(board.since_last_frame()).count();
        live.ready = board.ready();
        live.draining = board.draining();
        // Both parts are needed, since an age means nothing before the first frame. An age of
        // exactly 1.0 s still passes; 1.2 s gives 503.
        const bool healthy = board.has_framed() && live.since_last_frame_s <= 1.0;
        if (target == "/healthz") {
            if (healthy) return text(http::status::ok, "ok\n");
            return text(http::status::service_unavailable,
                        board.has_framed()
                            ? fmt::format("oyun döngüsü {:.1f} sn'dir kare çalıştırmadı\n", live.since_last_frame_s)
                            : std::string("oyun döngüsü henüz başlamadı\n"));
        }
        if (target == "/readyz") {
            // Draining is tested first, so a shutdown is reported as such even when the game loop
            // has already stopped framing.
            if (live.draining) return text(http::status::service_unavailable, "kapanıyor: girişler kapalı\n");
            if (!healthy) return text(http::status::service_unavailable, "oyun döngüsü yanıt vermiyor\n");
            if (!live.ready) return text(http::status::service_unavailable, "hazırlanıyor: kayıtlar yüklenmedi\n");
            return text(http::status::ok, "hazır\n");
        }
        if (target == "/metrics") {
            live.resident_bytes = process_resident_bytes();
            // The local pointer keeps this set of figures alive while the text is built from the
            // raw pointer.
            const auto figures = board.latest();
            return text(http::status::ok, metrics_text(figures.get(), live), "text/plain; version=0.0.4; charset=utf-8");
        }
        if (target == "/view.json") {
            const auto figures = board.latest();
            return text(http::status::ok, live_view_json(figures.get(), live), "application/json");
        }
        if (target == "/" || target == "/index.html") {
            Response res = text(http::status::ok, live_view_page(), "text/html; charset=utf-8");
            res.set("Content-Security-Policy", PAGE_POLICY);
            res.set("X-Frame-Options", "DENY");
            return res;
        }
        return text(http::status::not_found, "Bulunamadı\n");
    }

    // Errors are ignored because the peer may already be gone. No new operation is started, so the
    // session ends with the handler that called this.
    void close() {
        beast::error_code ec;
        _stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        _stream.close();
    }

    beast::tcp_stream _stream;
    std::shared_ptr<AdminServer::State> _state;
    // The argument is the buffer's maximum size, not its initial one; a read that would need more
    // fails.
    beast::flat_buffer _buffer{HEADER_LIMIT * 2};
    std::optional<http::request_parser<http::empty_body>> _parser;
    std::string _peer;
};

// One accept is pending at a time. Only an aborted accept ends the chain; after other errors the
// next accept is still armed.
void accept_next(const std::shared_ptr<tcp::acceptor>& acceptor, const std::shared_ptr<AdminServer::State>& state) {
    acceptor->async_accept([acceptor, state](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            // The count is exact here because sessions are made and destroyed on this same thread.
            // With 64 open, the 65th socket is closed without a response.
            if (state->connections >= AdminServer::MAX_CONNECTIONS) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<AdminSession>(std::move(socket), state)->read();
            }
        }
        accept_next(acceptor, state);
    });
}

}  // namespace

AdminServer::AdminServer(std::shared_ptr<FiguresBoard> board, Options options)
    : _board(std::move(board)), _options(std::move(options)) {}

AdminServer::~AdminServer() {
    // The order matters: stop() makes run() return, join() waits for the handler in progress, and
    // only then may the io_context the thread was using be destroyed.
    if (_io) _io->stop();
    if (_thread.joinable()) _thread.join();
    // Handlers still queued hold sessions and the acceptor; they go with the io_context.
    _io.reset();
}

// Loopback peers pass without a token, and an empty token refuses all others. The scheme is
// matched exactly, one space included, so "bearer abc" is refused.
bool AdminServer::request_allowed(std::string_view peer, std::string_view authorization, std::string_view token) {
    if (is_loopback_address(peer)) return true;
    if (token.empty()) return false;
    constexpr std::string_view SCHEME = "Bearer ";
    if (authorization.substr(0, SCHEME.size()) != SCHEME) return false;
    // Digests of equal length, compared in constant time: neither the token's bytes nor its
    // length show in the time of a refusal.
    const auto given = digest(authorization.substr(SCHEME.size()));
    const auto expected = digest(token);
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::error_code AdminServer::start() {
    // A non-null _io marks the server as started, so a second call changes nothing.
    if (_io) return std::make_error_code(std::errc::already_connected);
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(_options.address, ec);
    if (ec) {
        _options.log.write_error(fmt::format("[Sunucu] Yönetim adresi geçersiz: {}", _options.address));
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (!address.is_loopback() && _options.token.empty()) {
        _options.log.write_error(fmt::format(
            "[Sunucu] Yönetim portu {} adresinde açılmadı: loopback dışı bir adres için {} gerekli", _options.address,
            TOKEN_ENV));
        return std::make_error_code(std::errc::permission_denied);
    }
    _io = std::make_unique<asio::io_context>(1);
    auto acceptor = std::make_shared<tcp::acceptor>(*_io);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(_options.port));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        _options.log.write_error(
            fmt::format("[Sunucu] Yönetim portu açılamadı ({}:{}): {}", _options.address, _options.port, ec.message()));
        _io.reset();
        return std::error_code(ec.value(), std::system_category());
    }
    // With port 0 the system picks the port, so the real number is read back from the socket.
    _port = acceptor->local_endpoint(ec).port();
    _state = std::make_shared<State>();
    _state->board = _board;
    _state->token = _options.token;
    // Armed before the thread starts, because run() returns at once when the io_context has no
    // work.
    accept_next(acceptor, _state);
    // The raw pointer stays valid because the destructor joins this thread before it resets _io.
    _thread = std::thread([io = _io.get()] {
        // Linux allows 15 characters in a thread name and refuses longer ones; this one has 14.
        pthread_setname_np(pthread_self(), THREAD_NAME);
        io->run();
    });
    const bool v6 = address.is_v6();
    _options.log.write_info(fmt::format("[Sunucu] Yönetim: http://{}{}{}:{}/ (metrics, healthz, readyz)", v6 ? "[" : "",
                                        _options.address, v6 ? "]" : "", _port));
    return {};
}

}  // namespace talvor
