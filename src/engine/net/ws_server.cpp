// The WebSocket server transport (ws_transport.h).
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "engine/io/log_sink.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/threaded_server.h"
#include "engine/net/ws_session.h"
#include "engine/net/ws_transport.h"

namespace talvor {

namespace {

using namespace ws;

// Links still in their TLS or WebSocket handshake, in all and from one address. A new one
// beyond either bound ends the oldest of them, so silent connections can neither fill the
// descriptor table nor keep a real client out for the whole handshake time-out.
constexpr size_t MAX_HANDSHAKING = 512;
constexpr size_t MAX_HANDSHAKING_PER_ADDRESS = 64;
// How long accepting rests when the process or the system is out of descriptors.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(250);

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(FrameLoop& loop) : loop(loop), acceptor(loop.io()), accept_pause(loop.io()) {}

    struct Handshake {
        std::weak_ptr<SessionBase> session;
        std::string address;
    };

    FrameLoop& loop;
    tcp::acceptor acceptor;
    // With several network threads the listening core accepts each link into the loop of the
    // next core in turn; empty: every link stays here.
    std::vector<std::weak_ptr<ServerCore>> spread;
    size_t next_spread = 0;
    // The bound in all is shared out when several cores take links; the one per address holds
    // in each core (links are dealt out in turn, so one address reaches every core's bound
    // together), which keeps one address from taking every core's room.
    size_t max_handshaking = MAX_HANDSHAKING;
    size_t max_handshaking_per_address = MAX_HANDSHAKING_PER_ADDRESS;
    asio::steady_timer accept_pause;
    bool out_of_descriptors = false;  // logged once until an accept succeeds again
    std::optional<ssl::context> tls;
    WsKeepAlive keep_alive;
    LogSink log;  // called on this core's loop
    std::vector<std::string> allowed_origins;  // empty: any
    TransportListener* listener = nullptr;
    std::unordered_map<PeerId, std::shared_ptr<SessionBase>> peers;
    std::unordered_map<PeerId, std::string> peer_addresses;
    std::unordered_map<SessionBase*, Handshake> handshaking;
    std::deque<SessionBase*> handshake_order;  // oldest first; may name links already through
    std::unordered_map<std::string, size_t> handshaking_per_address;
    // Sessions with frames queued this frame; written at the end of the frame, one write
    // chain per link started there rather than one per send.
    std::vector<std::shared_ptr<SessionBase>> to_flush;
    std::vector<std::shared_ptr<SessionBase>> flushing;
    bool flush_scheduled = false;
    bool closed = false;

    void queue(PeerId id, const std::shared_ptr<SessionBase>& s, std::span<const uint8_t> frame, Delivery delivery) {
        s->queue(frame, delivery == Delivery::unreliable_sequenced);
        // Only behind a write still under way: what one frame queues at once is the game's to bound.
        if (s->writing() && s->unsent_bytes() > WS_UNSENT_LIMIT && !bound_unsent(id, *s)) return;
        if (!s->flush_listed) {
            s->flush_listed = true;
            to_flush.push_back(s);
        }
        if (flush_scheduled) return;
        flush_scheduled = true;
        loop.defer([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->flush_all();
        });
    }

    // A peer that does not read: its queued state frames go first (newer ones replace them);
    // when its reliable frames alone still pass the bound, the link is closed. Returns false
    // when it was closed.
    bool bound_unsent(PeerId id, SessionBase& s) {
        s.drop_droppable();
        if (s.unsent_bytes() <= WS_UNSENT_LIMIT) return true;
        auto address = peer_addresses.find(id);
        log.write_error(fmt::format("[Ağ] Okumayan bağlantı kapatıldı ({}): {} KiB gönderilemedi",
                                      address == peer_addresses.end() ? std::string("?") : address->second,
                                      s.unsent_bytes() / 1024));
        s.drop();
        return false;
    }

    void flush_all() {
        flush_scheduled = false;
        // A write may finish at once and fail, closing its link; the list is swapped first so
        // that nothing it triggers changes the list being walked.
        std::swap(flushing, to_flush);
        for (auto& s : flushing) {
            s->flush_listed = false;
            s->flush();
        }
        flushing.clear();
    }

    // The core that takes the next link: this one, or the next of `spread` in turn.
    std::shared_ptr<ServerCore> next_target() {
        for (size_t tries = 0; tries < spread.size(); ++tries) {
            auto target = spread[next_spread++ % spread.size()].lock();
            if (target) return target;
        }
        return shared_from_this();
    }

    void accept_next() {
        std::shared_ptr<ServerCore> target = next_target();
        acceptor.async_accept(target->loop.io(), [weak = weak_from_this(), target = std::weak_ptr<ServerCore>(target)](
                                                     beast::error_code ec, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || self->closed) return;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                // Accepting again at once would fail again at once, spinning the loop while the
                // pending connection stays in the backlog.
                if (!self->out_of_descriptors)
                    self->log.write_error("[Ağ] Dosya tanımlayıcısı kalmadı; yeni bağlantılar kısa süre bekletiliyor");
                self->out_of_descriptors = true;
                self->accept_pause.expires_after(ACCEPT_PAUSE);
                self->accept_pause.async_wait([weak](beast::error_code wait_ec) {
                    auto core = weak.lock();
                    if (!wait_ec && core && !core->closed) core->accept_next();
                });
                return;
            }
            if (!ec) {
                self->out_of_descriptors = false;
                auto core = target.lock();
                if (core == self) {
                    self->begin(std::move(socket));
                } else if (core) {
                    // The socket already belongs to the other core's loop; its thread takes it on.
                    asio::post(core->loop.io(), [target, socket = std::move(socket)]() mutable {
                        auto taker = target.lock();
                        if (taker && !taker->closed) taker->begin(std::move(socket));
                    });
                }
            }
            self->accept_next();
        });
    }

    void begin(tcp::socket socket) {
        beast::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        const auto remote = socket.remote_endpoint(ec);
        if (ec) return;  // already gone
        std::string address = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                                  ? asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string()
                                  : remote.address().to_string();
        make_room_for(address);
        std::shared_ptr<SessionBase> base;
        if (tls) {
            auto s = std::make_shared<Session<ServerTlsStream>>(std::move(socket), *tls);
            base = s;
            beast::get_lowest_layer(s->ws).expires_after(std::chrono::seconds(30));
            s->ws.next_layer().next_layer().async_handshake(ssl::stream_base::server, [weak = weak_from_this(), s](beast::error_code ec) {
                auto self = weak.lock();
                if (!self || self->closed) return;
                if (ec) {
                    self->end_handshake(s.get());
                    s->close_now();
                    return;
                }
                self->accept_ws(s);
            });
        } else {
            auto s = std::make_shared<Session<ServerPlainStream>>(std::move(socket));
            base = s;
            beast::get_lowest_layer(s->ws).expires_after(std::chrono::seconds(30));
            accept_ws(s);
        }
        ++handshaking_per_address[address];
        handshaking[base.get()] = Handshake{base, std::move(address)};
        handshake_order.push_back(base.get());
    }

    void end_handshake(SessionBase* s) {
        auto it = handshaking.find(s);
        if (it == handshaking.end()) return;
        auto count = handshaking_per_address.find(it->second.address);
        if (count != handshaking_per_address.end() && --count->second == 0) handshaking_per_address.erase(count);
        handshaking.erase(it);
        // Drop names of links that are through from the front, so the order stays short.
        while (!handshake_order.empty() && !handshaking.count(handshake_order.front())) handshake_order.pop_front();
        if (handshake_order.size() > 4 * max_handshaking + 64) {
            std::erase_if(handshake_order, [this](SessionBase* p) { return !handshaking.count(p); });
        }
    }

    // Ends the oldest handshaking links (of this address first) while a bound is reached.
    void make_room_for(const std::string& address) {
        auto same = handshaking_per_address.find(address);
        if (same != handshaking_per_address.end() && same->second >= max_handshaking_per_address) {
            for (SessionBase* p : handshake_order) {
                auto it = handshaking.find(p);
                if (it != handshaking.end() && it->second.address == address) {
                    evict(p);
                    break;
                }
            }
        }
        while (handshaking.size() >= max_handshaking && !handshake_order.empty()) evict(handshake_order.front());
    }

    void evict(SessionBase* p) {
        auto it = handshaking.find(p);
        if (it == handshaking.end()) {
            end_handshake(p);
            if (!handshake_order.empty() && handshake_order.front() == p) handshake_order.pop_front();
            return;
        }
        std::shared_ptr<SessionBase> s = it->second.session.lock();
        end_handshake(p);
        if (s) s->close_now();
    }

    template <class S>
    void accept_ws(const std::shared_ptr<S>& s) {
        // Every HTTP answer of the handshake, refusals included, names the program alone:
        // no library, no version for a scanner to match.
        s->ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(beast::http::field::server, WS_SERVER_NAME); }));
        if (!allowed_origins.empty()) {
            accept_ws_from_origins(s);
            return;
        }
        s->ws.async_accept(accepted_handler(s));
    }

    // The operator's list of page origins: the upgrade request is read first, and one whose
    // Origin is not listed gets 403 and the link ends. A request without Origin comes from a
    // program rather than a page (browsers always send it), and is accepted.
    template <class S>
    void accept_ws_from_origins(const std::shared_ptr<S>& s) {
        auto request = std::make_shared<beast::http::request<beast::http::empty_body>>();
        auto buffer = std::make_shared<beast::flat_buffer>();
        beast::http::async_read(s->ws.next_layer(), *buffer, *request,
                                [weak = weak_from_this(), s, request, buffer](beast::error_code ec, size_t) {
            auto self = weak.lock();
            if (!self || self->closed || !self->handshaking.count(s.get())) return;
            if (ec) {
                self->end_handshake(s.get());
                s->close_now();
                return;
            }
            const auto origin = (*request)[beast::http::field::origin];
            if (!origin.empty() && !ws_origin_allowed(self->allowed_origins, std::string_view(origin.data(), origin.size()))) {
                auto refusal = std::make_shared<beast::http::response<beast::http::string_body>>(
                    beast::http::status::forbidden, request->version());
                refusal->set(beast::http::field::server, WS_SERVER_NAME);
                refusal->keep_alive(false);
                refusal->prepare_payload();
                beast::http::async_write(s->ws.next_layer(), *refusal, [weak, s, refusal](beast::error_code, size_t) {
                    auto me = weak.lock();
                    if (me && me->handshaking.count(s.get())) me->end_handshake(s.get());
                    s->close_now();
                });
                return;
            }
            s->ws.async_accept(*request, self->accepted_handler(s));
        });
    }

    template <class S>
    auto accepted_handler(const std::shared_ptr<S>& s) {
        return [weak = weak_from_this(), s](beast::error_code ec) {
            auto self = weak.lock();
            if (!self || self->closed) return;
            const auto held = self->handshaking.find(s.get());
            if (held == self->handshaking.end()) return;  // ended to make room
            std::string address = held->second.address;
            self->end_handshake(s.get());
            if (ec || !self->listener) {
                s->close_now();
                return;
            }
            self->opened(s, std::move(address));
            s->start_reading(self->keep_alive);
        };
    }

    void opened(const std::shared_ptr<SessionBase>& s, std::string address) {
        PeerId id = listener->allocate_peer_id();
        while (peers.count(id)) id = listener->allocate_peer_id();
        peers[id] = s;
        peer_addresses[id] = std::move(address);
        std::weak_ptr<ServerCore> weak = weak_from_this();
        s->on_message = [weak, id](std::span<const uint8_t> frame) {
            auto self = weak.lock();
            if (self && self->listener) self->listener->frame_received(id, CHANNEL_RELIABLE, frame);
        };
        s->on_closed = [weak, id] {
            auto self = weak.lock();
            if (!self || self->peers.erase(id) == 0) return;
            self->peer_addresses.erase(id);
            if (!self->listener) return;
            self->listener->peer_closed(id);
        };
        listener->peer_opened(id);
    }

    void close() {
        if (closed) return;
        closed = true;
        listener = nullptr;
        beast::error_code ec;
        acceptor.close(ec);
        accept_pause.cancel();
        for (auto& [id, s] : peers) s->close_now();
        for (auto& [raw, h] : handshaking)
            if (auto s = h.session.lock()) s->close_now();
        peers.clear();
        peer_addresses.clear();
        handshaking.clear();
        handshake_order.clear();
        handshaking_per_address.clear();
        to_flush.clear();
    }
};

class WsServer final : public Transport {
public:
    explicit WsServer(FrameLoop& loop) : _core(std::make_shared<ServerCore>(loop)) {}
    ~WsServer() override { close(); }

    // Everything but the listening socket: a core that only serves links another core accepts.
    std::error_code prepare(const WsServerOptions& o) {
        if (o.tls) {
            if (std::error_code ec = _make_tls(*o.tls)) return ec;
        }
        _core->keep_alive = o.keep_alive;
        _core->log = o.log;
        _core->allowed_origins = o.allowed_origins;
        return {};
    }

    std::error_code listen(const WsServerOptions& o) {
        if (o.port < 0 || o.port > 65535) return std::make_error_code(std::errc::invalid_argument);
        if (std::error_code ec = prepare(o)) return ec;
        beast::error_code ec;
        tcp::endpoint endpoint;
        if (o.bind_address.empty()) {
            endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(o.port));
        } else {
            auto address = asio::ip::make_address(o.bind_address, ec);
            if (ec) return std::make_error_code(std::errc::invalid_argument);
            endpoint = tcp::endpoint(address, static_cast<uint16_t>(o.port));
        }
        tcp::acceptor& a = _core->acceptor;
        a.open(endpoint.protocol(), ec);
        if (ec && o.bind_address.empty()) {
            // No IPv6 on this machine: listen on IPv4 alone.
            endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(o.port));
            ec.clear();
            a.open(endpoint.protocol(), ec);
        }
        if (ec) return ec;
        if (endpoint.address().is_v6() && o.bind_address.empty()) a.set_option(asio::ip::v6_only(false), ec);
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        a.bind(endpoint, ec);
        if (ec) return ec;
        a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return ec;
        return {};
    }

    bool is_server() const override { return true; }
    void start(TransportListener& listener) override {
        _core->listener = &listener;
        if (_core->acceptor.is_open()) _core->accept_next();
    }
    bool send(PeerId to, int, Delivery delivery, std::span<const uint8_t> frame) override {
        auto it = _core->peers.find(to);
        if (it == _core->peers.end() || frame.size() > wire::MAX_FRAME_SIZE) return false;
        _core->queue(to, it->second, frame, delivery);
        return true;
    }
    void close_peer(PeerId peer) override {
        auto it = _core->peers.find(peer);
        if (it == _core->peers.end()) return;
        // close_after_writes writes what is queued, this frame's sends included.
        it->second->close_after_writes();
        _core->peers.erase(it);
        _core->peer_addresses.erase(peer);
        _core->loop.defer([weak = std::weak_ptr<ServerCore>(_core), peer] {
            auto core = weak.lock();
            if (core && core->listener) core->listener->peer_closed(peer);
        });
    }
    void abort_peer(PeerId peer) override {
        auto it = _core->peers.find(peer);
        if (it == _core->peers.end()) return;
        // A close handshake would read (and throw away) whatever the peer keeps sending
        // for as long as it waits for the peer's close frame.
        it->second->close_now();
        _core->peers.erase(it);
        _core->peer_addresses.erase(peer);
        _core->loop.defer([weak = std::weak_ptr<ServerCore>(_core), peer] {
            auto core = weak.lock();
            if (core && core->listener) core->listener->peer_closed(peer);
        });
    }
    void close() override { _core->close(); }
    std::string peer_address(PeerId peer) const override {
        auto it = _core->peer_addresses.find(peer);
        return it == _core->peer_addresses.end() ? std::string() : it->second;
    }
    std::string label() const override { return _core->tls ? "WebSocket+TLS" : "WebSocket"; }
    bool encrypted() const override { return static_cast<bool>(_core->tls); }
    std::shared_ptr<ServerCore> core() const { return _core; }
    int local_port() const override {
        beast::error_code ec;
        auto ep = _core->acceptor.local_endpoint(ec);
        return ec ? 0 : ep.port();
    }

private:
    std::error_code _make_tls(const TlsServerOptions& o) {
        ssl::context ctx(ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        beast::error_code ec;
        ctx.use_certificate_chain(asio::buffer(o.certificate_pem), ec);
        if (ec) return std::make_error_code(std::errc::invalid_argument);
        ctx.use_private_key(asio::buffer(o.key_pem), ssl::context::pem, ec);
        if (ec) return std::make_error_code(std::errc::invalid_argument);
        if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) return std::make_error_code(std::errc::invalid_argument);
        _core->tls.emplace(std::move(ctx));
        return {};
    }

    std::shared_ptr<ServerCore> _core;
};

// One core per network loop; the first listens and shares the links out.
std::vector<std::unique_ptr<Transport>> make_ws_cores(std::span<FrameLoop* const> loops, const WsServerOptions& options,
                                                      std::error_code& error) {
    std::vector<std::unique_ptr<Transport>> cores;
    std::vector<std::weak_ptr<ServerCore>> spread;
    const size_t n = loops.size();
    for (size_t i = 0; i < n; ++i) {
        auto server = std::make_unique<WsServer>(*loops[i]);
        error = i == 0 ? server->listen(options) : server->prepare(options);
        if (error) return {};
        ServerCore& core = *server->core();
        core.max_handshaking = std::max<size_t>(1, (MAX_HANDSHAKING + n - 1) / n);
        spread.push_back(server->core());
        cores.push_back(std::move(server));
    }
    if (n > 1) static_cast<WsServer&>(*cores[0]).core()->spread = std::move(spread);
    return cores;
}

// A sink whose lines, written on a network thread, reach `sink` on the loop's thread, in order.
LogSink posted_to(FrameLoop& loop, const LogSink& sink) {
    auto post_line = [&loop](const LogSink::Line& line) -> LogSink::Line {
        if (!line) return {};
        return [&loop, line](const std::string& text) { boost::asio::post(loop.io(), [line, text] { line(text); }); };
    };
    return LogSink{post_line(sink.info), post_line(sink.error)};
}

}  // namespace

std::unique_ptr<Transport> make_ws_server(FrameLoop& loop, const WsServerOptions& options, std::error_code& error) {
    if (options.network_threads > 0) {
        WsServerOptions threaded = options;
        threaded.log = posted_to(loop, options.log);
        return make_threaded_server(
            loop, options.network_threads,
            [&threaded](std::span<FrameLoop* const> loops, std::error_code& ec) { return make_ws_cores(loops, threaded, ec); },
            error);
    }
    auto server = std::make_unique<WsServer>(loop);
    error = server->listen(options);
    if (error) return nullptr;
    return server;
}

}  // namespace talvor
