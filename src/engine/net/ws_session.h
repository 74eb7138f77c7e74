// One WebSocket connection after (or during) its handshake, shared by the server and client
// transports: a read loop, a write queue, and a close that reports itself once.
// Queued frames share two reused byte buffers (one being written, one filling), so a busy
// link allocates nothing per frame.
// Internal to the WebSocket transports; includes Beast.
//
// Thread: a session, its buffers and its timers live on the thread that runs its io_context
// (the caller's loop, or one network thread's), and only there: every handler of one
// io_context runs on that one thread, which is what lets them share the session without a
// lock or a strand. An io_context run by several threads would break this.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/net/wire.h"
#include "engine/net/ws_gather.h"
#include "engine/net/ws_transport.h"

namespace talvor::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
// The server's: it frames its own messages (unmasked) and gathers a link's writes into one.
using ServerPlainStream = websocket::stream<GatherStream<beast::tcp_stream>>;
using ServerTlsStream = websocket::stream<GatherStream<beast::ssl_stream<beast::tcp_stream>>>;

class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Queues one frame and starts writing at once.
    void send(std::span<const uint8_t> frame) {
        queue(frame, false);
        flush();
    }
    // Queues one frame; it goes out on the next flush(). A droppable frame (state, soon
    // superseded) may be thrown away unsent by drop_droppable().
    virtual void queue(std::span<const uint8_t> frame, bool droppable) = 0;
    // Bytes queued or being written that the peer has not taken yet.
    virtual size_t unsent_bytes() const = 0;
    // A write is under way: the peer has had its chance to take what was sent before.
    virtual bool writing() const = 0;
    // Throws away the queued droppable frames but the newest (not the ones already being written).
    virtual void drop_droppable() = 0;
    // Ends the link as if it had dropped: on_closed follows.
    virtual void drop() = 0;
    // Starts writing what is queued unless a write is already under way (its end continues
    // with whatever was queued meanwhile).
    virtual void flush() = 0;
    // Ends the link at once; no event follows.
    virtual void close_now() = 0;
    // Sends what is queued, then closes; no event follows.
    virtual void close_after_writes() = 0;

    std::function<void(std::span<const uint8_t>)> on_message;
    std::function<void()> on_closed;  // the link dropped (not after close_now / close_after_writes)
    bool flush_listed = false;        // kept by a transport that flushes its sessions once per frame
};

template <class Ws>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Ws>> {
public:
    template <class... Args>
    explicit Session(Args&&... args) : ws(std::forward<Args>(args)...), _keep_alive_timer(ws.get_executor()) {
        ws.binary(true);
        ws.read_message_max(wire::MAX_FRAME_SIZE);
    }

    Ws ws;

    void start_reading(const WsKeepAlive& keep_alive) {
        beast::get_lowest_layer(ws).expires_never();
        // The keep-alive is ours (below), so that its rule is exact and its end is a close
        // frame; Beast's own timer would ping on a fixed beat and drop the socket silently.
        websocket::stream_base::timeout t{};
        // From here on this governs only the closing handshake: a peer that neither answers a
        // close frame nor shuts its socket is cut off after the grace.
        t.handshake_timeout = WS_CLOSE_GRACE;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        // Control frames are data too: a pong answers our ping, a ping shows the peer lives.
        ws.control_callback([this](websocket::frame_type, beast::string_view) { _heard(); });
        _keep_alive = keep_alive;
        _heard();
        _arm_keep_alive();
        _read();
    }

    void queue(std::span<const uint8_t> frame, bool droppable) override {
        if (_stopped || _idle_closing) return;
        if constexpr (GATHERS) {
            const size_t before = _queued.size();
            append_binary_frame(_queued, frame);
            _queued_sizes.push_back(Piece{_queued.size() - before, droppable});
        } else {
            _queued.insert(_queued.end(), frame.begin(), frame.end());
            _queued_sizes.push_back(Piece{frame.size(), droppable});
        }
    }

    size_t unsent_bytes() const override {
        if constexpr (GATHERS) return _queued.size() + ws.next_layer().unsent();
        return _queued.size() + (_writing ? _sending.size() - _send_offset : 0);
    }

    bool writing() const override {
        if constexpr (GATHERS) return ws.next_layer().writing();
        return _writing;
    }

    void drop_droppable() override {
        // The newest droppable frame stays: it replaces the others, so the peer still gets it.
        size_t newest = _queued_sizes.size();
        for (size_t i = _queued_sizes.size(); i-- > 0;) {
            if (_queued_sizes[i].droppable) {
                newest = i;
                break;
            }
        }
        size_t read = 0;
        size_t write = 0;
        size_t kept = 0;
        for (size_t i = 0; i < _queued_sizes.size(); ++i) {
            const Piece p = _queued_sizes[i];
            if (!p.droppable || i == newest) {
                if (read != write) std::memmove(_queued.data() + write, _queued.data() + read, p.size);
                write += p.size;
                _queued_sizes[kept++] = p;
            }
            read += p.size;
        }
        _queued.resize(write);
        _queued_sizes.resize(kept);
    }

    void drop() override { _dropped(); }

    void flush() override {
        if constexpr (GATHERS) {
            _flush_gathered();
            return;
        }
        if (_writing || _closing || _idle_closing || (_stopped && !_close_when_flushed)) return;
        if (_queued_sizes.empty()) {
            if (_close_when_flushed) _graceful_close();
            return;
        }
        std::swap(_queued, _sending);
        std::swap(_queued_sizes, _sending_sizes);
        _queued.clear();
        _queued_sizes.clear();
        // A backlog may have grown the buffer that now fills; with thousands of links, keeping
        // every such peak would hold hundreds of megabytes long after the backlog is gone.
        if (_queued.capacity() > KEEP_BUFFER_BYTES && _sending.size() < _queued.capacity() / 8) {
            std::vector<uint8_t>().swap(_queued);
            std::vector<Piece>().swap(_queued_sizes);
        }
        _send_index = 0;
        _send_offset = 0;
        _write_next();
    }

    void close_now() override {
        _stop();
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

    void close_after_writes() override {
        if (_stopped) return;
        _stop();
        _close_when_flushed = true;
        flush();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr bool GATHERS = is_gather_stream<typename Ws::next_layer_type>::value;

    // Everything queued since the last write leaves in one write, once the one under way
    // (whose end calls this again) is done.
    void _flush_gathered() {
        if (_closing || _idle_closing || (_stopped && !_close_when_flushed)) return;
        auto& layer = ws.next_layer();
        if (!_layer_hooked) {
            _layer_hooked = true;
            layer.on_written([this] { flush(); });
            layer.on_failed([this] { _dropped(); });
        }
        if (layer.writing()) return;
        if (!_queued_sizes.empty()) {
            layer.take(_queued);
            _queued_sizes.clear();
            layer.start(this->shared_from_this());
            return;
        }
        if (_close_when_flushed) _graceful_close();
    }

    void _stop() {
        _stopped = true;
        on_message = nullptr;
        on_closed = nullptr;
        _keep_alive_timer.cancel();
    }

    void _heard() {
        _last_heard = Clock::now();
        _pinged = false;
    }

    // The timer wakes at the next moment the silence could call for a ping or a close, and
    // looks again at how long the peer has really been silent.
    void _arm_keep_alive() {
        _keep_alive_timer.expires_at(_last_heard + (_pinged ? _keep_alive.close_after : _keep_alive.ping_after));
        _keep_alive_timer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->_stopped || self->_idle_closing) return;
            self->_on_keep_alive();
        });
    }

    void _on_keep_alive() {
        const auto silence = Clock::now() - _last_heard;
        if (silence >= _keep_alive.close_after) {
            _close_silent();
            return;
        }
        if (silence >= _keep_alive.ping_after && !_pinged) {
            _pinged = true;
            ws.async_ping({}, [self = this->shared_from_this()](beast::error_code) {});
        }
        _arm_keep_alive();
    }

    // Closes a silent link with a proper close frame. The read still pending ends when the
    // peer answers the close, or when the grace runs out and the socket is shut; either way
    // the end is reported through on_closed like any other loss.
    void _close_silent() {
        _idle_closing = true;
        ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(WS_IDLE_CLOSE_CODE),
                                               WS_IDLE_CLOSE_REASON),
                       [self = this->shared_from_this()](beast::error_code) {});
        _keep_alive_timer.expires_after(WS_CLOSE_GRACE);
        _keep_alive_timer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws).socket().close(ignored);
        });
    }

    void _read() {
        ws.async_read(_buffer, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->_dropped();
                return;
            }
            self->_heard();
            if (self->on_message && !self->_idle_closing) {
                auto data = self->_buffer.cdata();
                self->on_message({static_cast<const uint8_t*>(data.data()), data.size()});
            }
            self->_buffer.clear();
            if (!self->_stopped) self->_read();
        });
    }

    void _write_next() {
        _writing = true;
        const size_t size = _sending_sizes[_send_index].size;
        ws.async_write(asio::buffer(_sending.data() + _send_offset, size),
                       [self = this->shared_from_this(), size](beast::error_code ec, size_t) {
                           if (ec) {
                               self->_writing = false;
                               self->_dropped();
                               return;
                           }
                           self->_send_offset += size;
                           if (++self->_send_index < self->_sending_sizes.size()) {
                               self->_write_next();
                               return;
                           }
                           self->_writing = false;
                           self->flush();
                       });
    }

    void _graceful_close() {
        _closing = true;
        ws.async_close(static_cast<websocket::close_code>(WS_KICK_CLOSE_CODE), [self = this->shared_from_this()](beast::error_code) {
            beast::error_code ec;
            beast::get_lowest_layer(self->ws).socket().close(ec);
        });
    }

    void _dropped() {
        if (_stopped) return;
        auto closed = std::move(on_closed);
        _stop();
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        if (closed) closed();
    }

    struct Piece {
        size_t size;
        bool droppable;
    };
    static constexpr size_t KEEP_BUFFER_BYTES = 16 * 1024;

    beast::flat_buffer _buffer;
    std::vector<uint8_t> _queued;
    std::vector<Piece> _queued_sizes;
    std::vector<uint8_t> _sending;  // stays put while its frames are written
    std::vector<Piece> _sending_sizes;
    size_t _send_index = 0;
    size_t _send_offset = 0;
    bool _writing = false;
    bool _stopped = false;
    bool _close_when_flushed = false;
    bool _closing = false;
    asio::steady_timer _keep_alive_timer;
    WsKeepAlive _keep_alive;
    Clock::time_point _last_heard;
    bool _pinged = false;
    bool _idle_closing = false;  // a close frame for silence is on its way; nothing more is sent
    bool _layer_hooked = false;
};

}  // namespace talvor::ws
