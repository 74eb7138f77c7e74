// The WebSocket client transport (ws_transport.h).
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/steady_timer.hpp>

#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/ws_session.h"
#include "engine/net/ws_transport.h"

namespace talvor {

namespace {

using namespace ws;

// The connection's state, shared so that it can outlive its WsClient while a handler runs.
// Handlers hold it weakly, lock it and check `done` before acting. The path is start, connect,
// handshake, opened; an error on the way goes to fail.
struct ClientCore : std::enable_shared_from_this<ClientCore> {
    ClientCore(FrameLoop& loop, WsUrl url, WsClientOptions options)
        : loop(loop), url(std::move(url)), options(std::move(options)), resolver(loop.io()), timer(loop.io()) {}

    FrameLoop& loop;
    WsUrl url;
    WsClientOptions options;
    tcp::resolver resolver;
    asio::steady_timer timer;
    // Filled by prepare for a secure URL; while it is empty, connect opens a plain stream.
    std::optional<ssl::context> tls;
    // Borrowed, and cleared before the last event or on close, so that nothing is reported
    // afterwards.
    TransportListener* listener = nullptr;
    std::shared_ptr<SessionBase> session;     // set once the socket exists
    std::function<void(tcp::endpoint)> connect_to;
    // Stays true after the link is lost, so send must check `done` as well.
    bool up = false;
    bool done = false;  // failed, lost or closed: no further event

    // Must run before start, because connect picks TLS or plain by whether `tls` is set.
    std::error_code prepare() {
        if (!url.secure) return {};
        ssl::context ctx(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        if (options.tls.mode == TlsClientOptions::Mode::pinned) {
            // Without a certificate to pin nothing is trusted, and the handshake fails.
            if (options.tls.pinned) {
                // The context owns the store, and adding takes a reference of its own, so
                // PinnedCertificate still frees only its own.
                X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
                X509_STORE_add_cert(store, static_cast<X509*>(options.tls.pinned->x509()));
            }
            ctx.set_verify_mode(ssl::verify_peer);
        } else {
            beast::error_code ec;
            ctx.set_default_verify_paths(ec);
            ctx.set_verify_mode(ssl::verify_peer);
        }
        tls.emplace(std::move(ctx));
        return {};
    }

    void start(TransportListener& l) {
        listener = &l;
        // One deadline covers the name lookup, the TCP connection, TLS and the WebSocket handshake
        // together.
        timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
            std::chrono::duration<double>(options.handshake_timeout)));
        timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            // Cancelling sets `ec`, but an expiry already queued arrives without an error; `up`
            // and `done` catch that case.
            if (!self || ec || self->up || self->done) return;
            self->fail();
        });
        beast::error_code ec;
        auto address = asio::ip::make_address(url.host, ec);
        if (!ec) {
            connect(tcp::endpoint(address, static_cast<uint16_t>(url.port)));
            return;
        }
        resolver.async_resolve(url.host, std::to_string(url.port),
                               [weak = weak_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                   auto self = weak.lock();
                                   if (!self || self->done) return;
                                   if (ec || results.empty()) {
                                       self->fail();
                                       return;
                                   }
                                   // Only the first address found is tried; if it refuses, the
                                   // link fails.
                                   self->connect(*results.begin());
                               });
    }

    void connect(tcp::endpoint endpoint) {
        if (tls) {
            auto s = std::make_shared<Session<TlsStream>>(loop.io(), *tls);
            session = s;
            SSL* ssl = s->ws.next_layer().native_handle();
            if (options.tls.mode == TlsClientOptions::Mode::pinned) {
                // Must be set before the TLS handshake, which checks the certificate's name
                // against it.
                SSL_set1_host(ssl, options.tls.expected_name.c_str());
                // The trust store holds the pinned certificate alone; at the leaf, insist that
                // the server presented exactly that certificate, not merely one chaining to it.
                s->ws.next_layer().set_verify_callback(
                    [pinned = options.tls.pinned](bool preverified, ssl::verify_context& vc) {
                        // Runs for each certificate of the chain; a failure OpenSSL already found
                        // is kept, never overridden.
                        if (!preverified || !pinned) return false;
                        X509_STORE_CTX* store = vc.native_handle();
                        if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
                        X509* presented = X509_STORE_CTX_get_current_cert(store);
                        return presented && X509_cmp(static_cast<X509*>(pinned->x509()), presented) == 0;
                    });
            } else {
                SSL_set1_host(ssl, url.host.c_str());
                // Sends the host name in the TLS greeting (SNI), so that a server with several
                // names can choose the matching certificate.
                SSL_set_tlsext_host_name(ssl, url.host.c_str());
            }
            // The handler holds the session strongly, so the stream outlives the pending
            // operation, but the core only weakly.
            beast::get_lowest_layer(s->ws).async_connect(endpoint, [weak = weak_from_this(), s](beast::error_code ec) {
                auto self = weak.lock();
                if (!self || self->done) return;
                if (ec) return self->fail();
                beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true), ec);
                s->ws.next_layer().async_handshake(ssl::stream_base::client, [weak, s](beast::error_code ec) {
                    auto self = weak.lock();
                    if (!self || self->done) return;
                    if (ec) return self->fail();
                    self->handshake(s);
                });
            });
        } else {
            auto s = std::make_shared<Session<PlainStream>>(loop.io());
            session = s;
            beast::get_lowest_layer(s->ws).async_connect(endpoint, [weak = weak_from_this(), s](beast::error_code ec) {
                auto self = weak.lock();
                if (!self || self->done) return;
                if (ec) return self->fail();
                // Turns off Nagle's algorithm, which could hold a small frame back until earlier
                // data is acknowledged.
                beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true), ec);
                self->handshake(s);
            });
        }
    }

    template <class S>
    void handshake(const std::shared_ptr<S>& s) {
        // Only an IPv6 address has a colon in the host; it needs brackets to set it apart from the
        // port, as in [::1]:8080.
        const bool v6 = url.host.find(':') != std::string::npos;
        std::string host = (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
        s->ws.async_handshake(host, url.target, [weak = weak_from_this(), s](beast::error_code ec) {
            auto self = weak.lock();
            if (!self || self->done) return;
            if (ec) return self->fail();
            // Installs the session's callbacks first, so that the first frame read already finds a
            // receiver.
            self->opened();
            s->start_reading(self->options.keep_alive);
        });
    }

    void opened() {
        up = true;
        timer.cancel();
        // The core owns the session, which stores these callbacks; a strong pointer in them would
        // be a cycle that never frees either.
        std::weak_ptr<ClientCore> weak = weak_from_this();
        session->on_message = [weak](std::span<const uint8_t> frame) {
            auto self = weak.lock();
            if (self && !self->done && self->listener) self->listener->frame_received(SERVER_PEER_ID, CHANNEL_RELIABLE, frame);
        };
        session->on_closed = [weak] {
            auto self = weak.lock();
            if (!self || self->done) return;
            // Marked and detached before the call, so the listener hears of the loss once, even if
            // it closes the transport from inside link_lost.
            self->done = true;
            if (auto* l = std::exchange(self->listener, nullptr)) l->link_lost();
        };
        // Comes last, with `up` and the callbacks set, so the listener can already send from
        // inside link_up.
        listener->link_up();
    }

    // Ends an attempt that never came up; timer, resolver and stream handlers may all get here,
    // and the first one wins.
    void fail() {
        if (done) return;
        // Set before the cancellations, so that the handlers they complete return early instead of
        // reporting again.
        done = true;
        timer.cancel();
        beast::error_code ec;
        resolver.cancel();
        if (session) session->close_now();
        if (auto* l = std::exchange(listener, nullptr)) l->link_failed();
    }

    // Drops the listener without telling it, unlike fail; the destructor calls this again after an
    // explicit close.
    void close() {
        done = true;
        listener = nullptr;
        timer.cancel();
        resolver.cancel();
        if (session) session->close_now();
    }
};

// A thin handle over the shared core: destroying it closes the link, and handlers still queued
// then find the core gone or done.
class WsClient final : public Transport {
public:
    WsClient(FrameLoop& loop, WsUrl url, WsClientOptions options)
        : _core(std::make_shared<ClientCore>(loop, std::move(url), std::move(options))) {}
    ~WsClient() override { close(); }

    std::error_code prepare() { return _core->prepare(); }
    bool is_server() const override { return false; }
    void start(TransportListener& listener) override { _core->start(listener); }
    bool send(PeerId, int, Delivery, std::span<const uint8_t> frame) override {
        // `up` also guarantees that a session exists. A frame of exactly 65536 bytes still passes.
        if (!_core->up || _core->done || frame.size() > wire::MAX_FRAME_SIZE) return false;
        _core->session->send(frame);
        // True means that the session was given the frame, not that the server received it.
        return true;
    }
    // The only link is the one to the server, which close() ends.
    void close_peer(PeerId) override {}
    void close() override { _core->close(); }
    std::string label() const override { return _core->url.secure ? "WebSocket+TLS" : "WebSocket"; }

private:
    std::shared_ptr<ClientCore> _core;
};

}  // namespace

std::unique_ptr<Transport> make_ws_client(FrameLoop& loop, const WsClientOptions& options, std::error_code& error) {
    auto url = parse_ws_url(options.url);
    if (!url) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    auto client = std::make_unique<WsClient>(loop, *url, options);
    // Assigned on success too, so an old value in `error` does not survive.
    error = client->prepare();
    if (error) return nullptr;
    return client;
}

// WsClient does not override local_port, so a client gives the base class's 0.
int ws_local_port(const Transport& transport) { return transport.local_port(); }

}  // namespace talvor
