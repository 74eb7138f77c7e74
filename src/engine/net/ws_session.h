// One WebSocket connection after (or during) its handshake, shared by the server and client
// transports: a read loop, a write queue, and a close that reports itself once.
// Queued frames share two reused byte buffers (one being written, one filling), so a busy
// link allocates nothing per frame.
// Internal to the WebSocket transports; includes Beast.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/net/wire.h"

namespace talvor::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Dead links are found by pings after this much silence (and closed when the pong does not come).
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(30);

class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Queues one frame and starts writing at once.
    void send(std::span<const uint8_t> frame) {
        queue(frame);
        flush();
    }
    // Queues one frame; it goes out on the next flush().
    virtual void queue(std::span<const uint8_t> frame) = 0;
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
    explicit Session(Args&&... args) : ws(std::forward<Args>(args)...) {
        ws.binary(true);
        ws.read_message_max(wire::MAX_FRAME_SIZE);
    }

    Ws ws;

    void start_reading() {
        beast::get_lowest_layer(ws).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = IDLE_TIMEOUT;
        t.keep_alive_pings = true;
        ws.set_option(t);
        _read();
    }

    void queue(std::span<const uint8_t> frame) override {
        if (_stopped) return;
        _queued.insert(_queued.end(), frame.begin(), frame.end());
        _queued_sizes.push_back(frame.size());
    }

    void flush() override {
        if (_writing || _closing || (_stopped && !_close_when_flushed)) return;
        if (_queued_sizes.empty()) {
            if (_close_when_flushed) _graceful_close();
            return;
        }
        std::swap(_queued, _sending);
        std::swap(_queued_sizes, _sending_sizes);
        _queued.clear();
        _queued_sizes.clear();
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
    void _stop() {
        _stopped = true;
        on_message = nullptr;
        on_closed = nullptr;
    }

    void _read() {
        ws.async_read(_buffer, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->_dropped();
                return;
            }
            if (self->on_message) {
                auto data = self->_buffer.cdata();
                self->on_message({static_cast<const uint8_t*>(data.data()), data.size()});
            }
            self->_buffer.clear();
            if (!self->_stopped) self->_read();
        });
    }

    void _write_next() {
        _writing = true;
        const size_t size = _sending_sizes[_send_index];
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
        ws.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {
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

    beast::flat_buffer _buffer;
    std::vector<uint8_t> _queued;
    std::vector<size_t> _queued_sizes;
    std::vector<uint8_t> _sending;  // stays put while its frames are written
    std::vector<size_t> _sending_sizes;
    size_t _send_index = 0;
    size_t _send_offset = 0;
    bool _writing = false;
    bool _stopped = false;
    bool _close_when_flushed = false;
    bool _closing = false;
};

}  // namespace talvor::ws
