// A stream layer under the server's WebSocket that gathers its writes: the frames the session
// encodes itself and whatever Beast writes (the handshake's answer, pongs, pings, the close
// frame) go into one buffer, which leaves in a single socket write whenever none is under way.
// Each write into the layer is whole and contiguous, so frames of the two writers never mix.
// Internal to the WebSocket transports; includes Beast.
//
// Thread: the layer, its buffer and the writes it reports done belong to the one thread that
// runs the stream's io_context; no lock guards them, so no other thread may touch them.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace talvor::ws {

// Appends one unmasked, unfragmented binary WebSocket frame (what a server sends) to `out`.
inline void append_binary_frame(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
    uint8_t head[10];
    size_t n = 2;
    const uint64_t size = payload.size();
    head[0] = 0x82;  // the final fragment of a binary message
    if (size < 126) {
        head[1] = static_cast<uint8_t>(size);
    } else if (size <= 0xFFFF) {
        head[1] = 126;
        head[2] = static_cast<uint8_t>(size >> 8);
        head[3] = static_cast<uint8_t>(size);
        n = 4;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<uint8_t>(size >> (56 - 8 * i));
        n = 10;
    }
    out.insert(out.end(), head, head + n);
    out.insert(out.end(), payload.begin(), payload.end());
}

template <class Next>
class GatherStream {
    // What a write under way needs after the layer itself may be gone.
    struct State {
        GatherStream* owner = nullptr;
        std::vector<uint8_t> pending;  // goes out with the next write
        std::vector<uint8_t> sending;  // being written; stays put until then
        bool writing = false;
        bool sealed = false;  // a close frame went in: no data frame may follow it
        boost::system::error_code error;
        std::function<void()> on_written;
        std::function<void()> on_failed;
        std::vector<std::function<void()>> on_drained;
    };

public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit GatherStream(Args&&... args) : _next(std::forward<Args>(args)...), _state(std::make_shared<State>()) {
        _state->owner = this;
    }
    ~GatherStream() { _state->owner = nullptr; }
    GatherStream(const GatherStream&) = delete;
    GatherStream& operator=(const GatherStream&) = delete;

    executor_type get_executor() noexcept { return _next.get_executor(); }
    Next& next_layer() noexcept { return _next; }
    const Next& next_layer() const noexcept { return _next; }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return _next.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    // Beast's writes: copied in whole and reported done at once; the socket write follows.
    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const ConstBufferSequence& b) {
                State& s = *_state;
                boost::system::error_code ec = s.error;
                size_t n = 0;
                if (!ec) {
                    bool first = true;
                    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
                        boost::asio::const_buffer piece = *it;
                        const auto* bytes = static_cast<const uint8_t*>(piece.data());
                        if (first && piece.size() > 0) {
                            // 0x88: the close frame, after which a WebSocket carries no data.
                            if (bytes[0] == 0x88) s.sealed = true;
                            first = false;
                        }
                        s.pending.insert(s.pending.end(), bytes, bytes + piece.size());
                        n += piece.size();
                    }
                    start();
                }
                boost::asio::post(_next.get_executor(), boost::beast::bind_front_handler(std::move(h), ec, n));
            },
            handler, buffers);
    }

    // Hands over the bytes of whole frames (left empty); nothing once a close frame went in.
    void take(std::vector<uint8_t>& frames) {
        State& s = *_state;
        if (s.sealed || s.error) {
            frames.clear();
            return;
        }
        if (s.pending.empty()) {
            std::swap(s.pending, frames);
        } else {
            s.pending.insert(s.pending.end(), frames.begin(), frames.end());
        }
        frames.clear();
    }

    // Writes what is pending unless a write is under way (its end goes on with what came
    // meanwhile). `keep` (the layer's owner) is held by the write, and by the writes that
    // follow it, so that they finish; it is not stored, so nothing keeps itself alive.
    void start(std::shared_ptr<void> keep = {}) {
        State& s = *_state;
        if (s.writing || s.error || s.pending.empty()) return;
        std::swap(s.pending, s.sending);
        s.pending.clear();
        // A backlog may have grown the buffer that now fills; with thousands of links, keeping
        // every such peak would hold hundreds of megabytes long after the backlog is gone.
        if (s.pending.capacity() > KEEP_BUFFER_BYTES && s.sending.size() < s.pending.capacity() / 8) {
            std::vector<uint8_t>().swap(s.pending);
        }
        s.writing = true;
        boost::asio::async_write(_next, boost::asio::buffer(s.sending),
                                 [st = _state, keep = std::move(keep)](boost::system::error_code ec, size_t) mutable {
                                     written(st, ec, std::move(keep));
                                 });
    }

    bool writing() const { return _state->writing; }
    bool sealed() const { return _state->sealed; }
    // Bytes handed over that the socket has not taken yet.
    size_t unsent() const { return _state->pending.size() + (_state->writing ? _state->sending.size() : 0); }
    // Called when a write is done, before the next begins, so the owner can add what it queued.
    void on_written(std::function<void()> f) { _state->on_written = std::move(f); }
    // Called once when a write fails; every later write fails too.
    void on_failed(std::function<void()> f) { _state->on_failed = std::move(f); }
    // Runs `f` once everything handed over is written (or the writing failed).
    void when_drained(std::function<void()> f) {
        if (!_state->writing && _state->pending.empty()) {
            f();
            return;
        }
        _state->on_drained.push_back(std::move(f));
    }

private:
    static constexpr size_t KEEP_BUFFER_BYTES = 16 * 1024;

    // `keep` lets the owner go only when this handler is done with it.
    static void written(const std::shared_ptr<State>& st, boost::system::error_code ec, std::shared_ptr<void> keep) {
        st->writing = false;
        if (!st->owner) return;
        if (ec) {
            st->error = ec;
            st->pending.clear();
            if (auto failed = std::move(st->on_failed)) failed();
            if (st->owner) drained(*st);
            return;
        }
        if (st->on_written) {
            auto f = st->on_written;
            f();
            if (!st->owner) return;
        }
        const std::shared_ptr<void> hold = keep;  // through the rest of this handler
        st->owner->start(std::move(keep));
        if (!st->writing) drained(*st);
    }

    static void drained(State& s) {
        auto waiting = std::move(s.on_drained);
        s.on_drained.clear();
        for (auto& f : waiting) f();
    }

    Next _next;
    std::shared_ptr<State> _state;
};

template <class T>
struct is_gather_stream : std::false_type {};
template <class Next>
struct is_gather_stream<GatherStream<Next>> : std::true_type {};

// The closing handshake's end: the close frame (and anything before it) leaves first, then
// the next layer shuts down as it would without this one.
template <class Next>
void teardown(boost::beast::role_type role, GatherStream<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatherStream<Next>& s, TeardownHandler&& handler) {
    auto held = std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
    s.when_drained([role, &s, held] {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, s.next_layer(), std::move(*held));
    });
}

}  // namespace talvor::ws
