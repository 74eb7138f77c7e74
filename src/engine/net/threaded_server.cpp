/*
 * Runs a server's inner transports on network threads, one shard per thread, and shows them to the
 * game thread as a single Transport. An event is queued by the shard's listener half, swapped over
 * by refill() and delivered by _drain() when the game loop polls. A send or close travels the
 * other way, through out_filling, a hand-over at the end of the frame and apply(). A shard knows a
 * link by its own key, and the game thread maps keys to peer ids. build() comes before start(),
 * and close() joins the threads before it releases the transports.
 */
#include "engine/net/threaded_server.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "engine/events/signal.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/peer_table.h"
#include "engine/net/wire.h"

namespace talvor {

namespace {

// The first three kinds travel from a network thread to the game thread, the last three the other
// way.
enum class OpKind : uint8_t { opened, closed, frame, send, close_peer, abort_peer };

struct Op {
    OpKind kind;
    uint8_t channel;
    Delivery delivery;
    PeerId key;
    // An offset into the batch's bytes rather than a pointer, because the buffer moves when it
    // grows.
    uint32_t offset;
    uint32_t size;
};

// A run of operations whose bytes (frames, addresses) share one buffer; reused, so a busy
// thread allocates nothing per frame once the buffers have grown.
struct Batch {
    std::vector<Op> ops;
    std::vector<uint8_t> bytes;

    void push(OpKind kind, PeerId key, int channel, Delivery delivery, std::span<const uint8_t> data) {
        // The offset is the buffer's size before the insert: frames of 10 and 20 bytes pushed into
        // an empty batch get offsets 0 and 10.
        ops.push_back(Op{kind, static_cast<uint8_t>(channel), delivery, key, static_cast<uint32_t>(bytes.size()),
                         static_cast<uint32_t>(data.size())});
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    // The view holds only until the batch is next pushed to, taken from or cleared.
    std::span<const uint8_t> data(const Op& op) const { return {bytes.data() + op.offset, op.size}; }
    bool empty() const { return ops.empty(); }
    void clear() {
        ops.clear();
        bytes.clear();
    }
    // Moves `other` to the end of this batch.
    void take(Batch& other) {
        // Swapping copies nothing and gives `other` this batch's grown buffers to refill.
        if (ops.empty()) {
            std::swap(ops, other.ops);
            std::swap(bytes, other.bytes);
        } else {
            const auto base = static_cast<uint32_t>(bytes.size());
            for (Op op : other.ops) {
                // Offsets count from the start of the joined buffer: with 30 bytes already here,
                // an operation at offset 10 moves to 40.
                op.offset += base;
                ops.push_back(op);
            }
            bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
        }
        other.clear();
    }
};

std::span<const uint8_t> as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One network thread, its loop and the inner transport on it. The inner transport calls the
// listener half on the network thread; the queues are the only state both threads touch.
class Shard final : public TransportListener {
public:
    // The loop is built on the clock, so `clock` must stay declared before `loop`.
    explicit Shard(int index) : index(index), loop(clock) {}

    const int index;
    SystemClock clock;
    FrameLoop loop;
    std::unique_ptr<Transport> inner;
    std::thread thread;

    // Network thread → game thread.
    std::mutex in_mutex;
    Batch in_pending;  // guarded by in_mutex
    // Game thread only: the batch being drained and how far, and the links of this thread.
    Batch in_work;
    size_t in_cursor = 0;
    PeerTable<PeerId> ids;  // key → peer id

    // Game thread → network thread.
    Batch out_filling;  // game thread only: this frame's operations
    std::mutex out_mutex;
    Batch out_pending;        // guarded by out_mutex
    bool out_posted = false;  // guarded by out_mutex: an apply() is on its way
    Batch out_work;           // network thread only

    // Counted on the network thread and read from outside it; relaxed order is enough because no
    // other data depends on the number.
    std::atomic<uint64_t> dropped{0};

    // Game thread, at the end of its frame.
    void hand_over() {
        if (out_filling.empty()) return;
        bool post = false;
        {
            std::lock_guard lock(out_mutex);
            out_pending.take(out_filling);
            // One apply() takes everything pending when it runs, so a second hand-over before then
            // only appends to the batch and posts nothing.
            post = !out_posted;
            out_posted = true;
        }
        if (post) boost::asio::post(loop.io(), [this] { apply(); });
    }

    // Game thread: moves the queued events into the batch being drained once it is used up.
    bool refill() {
        // True means that in_cursor points at an undelivered event. The used batch is cleared
        // before the swap, so the network thread gets back an empty one with its capacity kept.
        if (in_cursor < in_work.ops.size()) return true;
        in_work.clear();
        in_cursor = 0;
        std::lock_guard lock(in_mutex);
        std::swap(in_work, in_pending);
        return !in_work.empty();
    }

private:
    struct Bucket {
        double frames;
        int64_t last_us;
    };

    // Network thread.
    void apply() {
        {
            std::lock_guard lock(out_mutex);
            // The swap and the flag change under one lock: an operation added later finds
            // out_posted false and posts a new apply(). The operations themselves run unlocked, so
            // a slow send does not hold up the game thread.
            std::swap(out_work, out_pending);
            out_posted = false;
        }
        for (const Op& op : out_work.ops) {
            if (!inner) break;
            switch (op.kind) {
                case OpKind::send: inner->send(op.key, op.channel, op.delivery, out_work.data(op)); break;
                case OpKind::close_peer: inner->close_peer(op.key); break;
                case OpKind::abort_peer: inner->abort_peer(op.key); break;
                default: break;
            }
        }
        out_work.clear();
    }

    void push(OpKind kind, PeerId key, int channel, std::span<const uint8_t> data) {
        std::lock_guard lock(in_mutex);
        // Delivery means nothing on the way in; the value only fills the field.
        in_pending.push(kind, key, channel, Delivery::reliable, data);
    }

    PeerId allocate_peer_id() override {
        // Keys run from 1 to INT32_MAX and then start at 1 again. Testing before adding avoids
        // signed overflow, and a key is never PeerTable's NO_KEY.
        _next_key = _next_key >= INT32_MAX ? 1 : _next_key + 1;
        return _next_key;
    }
    void peer_opened(PeerId key) override {
        // A new link starts with a full bucket, so its opening burst is not dropped.
        _buckets[key] = Bucket{NET_QUEUE_FRAME_BURST, clock.now_us()};
        // The address is read here and copied into the queue, so the game thread never has to ask
        // a transport that this thread is using.
        push(OpKind::opened, key, 0, as_bytes(inner->peer_address(key)));
    }
    void peer_closed(PeerId key) override {
        _buckets.erase(key);
        push(OpKind::closed, key, 0, {});
    }
    // The link events stay empty because build() accepts only inner transports that are servers.
    void link_up() override {}
    void link_failed() override {}
    void link_lost() override {}
    void frame_received(PeerId key, int channel, std::span<const uint8_t> frame) override {
        Bucket* found = _buckets.find(key);
        if (!found) return;
        Bucket& b = *found;
        const int64_t now = clock.now_us();
        // Refills by the time passed, capped at the burst. At a rate of, say, 200 frames a second,
        // 5 ms adds 5000 * 1e-6 * 200 = 1 frame. Fractions are kept, so frequent arrivals lose no
        // allowance.
        b.frames = std::min(NET_QUEUE_FRAME_BURST,
                            b.frames + static_cast<double>(now - b.last_us) * 1e-6 * NET_QUEUE_FRAMES_PER_SECOND);
        b.last_us = now;
        // Dropping here, before the queue, keeps one flooding link from filling in_pending faster
        // than the game thread drains it.
        if (b.frames < 1.0) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        b.frames -= 1.0;
        push(OpKind::frame, key, channel, frame);
    }

    PeerId _next_key = 0;
    PeerTable<Bucket> _buckets;
};

class ThreadedServer final : public Transport {
public:
    explicit ThreadedServer(FrameLoop& game) : _game(game) {}
    ~ThreadedServer() override { close(); }

    std::error_code build(int threads, const InnerServerFactory& make) {
        std::vector<FrameLoop*> loops;
        for (int i = 0; i < std::max(1, threads); ++i) {
            // Held by pointer so that a shard's address stays fixed: its loop, thread and posted
            // handlers all refer to it.
            _shards.push_back(std::make_unique<Shard>(i));
            loops.push_back(&_shards.back()->loop);
        }
        std::error_code error;
        std::vector<std::unique_ptr<Transport>> inner = make(loops, error);
        if (inner.empty() || inner.size() > _shards.size()) return error ? error : std::make_error_code(std::errc::io_error);
        // The factory may return fewer transports than it was given loops; the shards left over
        // go. With 4 loops and 1 transport, one shard remains.
        _shards.resize(inner.size());
        for (size_t i = 0; i < inner.size(); ++i) {
            if (!inner[i] || !inner[i]->is_server()) return std::make_error_code(std::errc::invalid_argument);
            _shards[i]->inner = std::move(inner[i]);
        }
        // Asked here, before the threads run, so no later call reads a socket another thread uses.
        _port = _shards[0]->inner->local_port();
        _label = _shards[0]->inner->label();
        _encrypted = _shards[0]->inner->encrypted();
        return {};
    }

    bool is_server() const override { return true; }

    void start(TransportListener& listener) override {
        if (_started || _closed) return;
        _started = true;
        _listener = &listener;
        _poll = _game.on_poll([this] { _drain(); });
        // The inner transports start on the calling thread, before any network thread exists, so
        // nothing else is using them yet.
        for (auto& s : _shards) s->inner->start(*s);
        for (auto& s : _shards) {
            s->thread = std::thread([shard = s.get()] {
                // Linux allows 15 characters in a thread name; the prefix takes 11, which leaves
                // room for a 4-digit index.
                const std::string name = "talvor-net-" + std::to_string(shard->index);
                pthread_setname_np(pthread_self(), name.c_str());
                shard->loop.run_handlers();
            });
        }
    }

    bool send(PeerId to, int channel, Delivery delivery, std::span<const uint8_t> frame) override {
        const Link* link = _links.find(to);
        // Op stores the channel in 8 bits, so 256 would turn into 0 if it were let through.
        if (!link || frame.size() > wire::MAX_FRAME_SIZE || channel < 0 || channel > 255) return false;
        _shards[link->shard]->out_filling.push(OpKind::send, link->key, channel, delivery, frame);
        _schedule_hand_over();
        // True means queued, not sent. The bytes were copied, so the caller may reuse its buffer
        // at once.
        return true;
    }

    void close_peer(PeerId peer) override { _end(peer, OpKind::close_peer); }
    void abort_peer(PeerId peer) override { _end(peer, OpKind::abort_peer); }

    void close() override {
        if (_closed) return;
        _closed = true;
        _listener = nullptr;
        _poll.disconnect();
        // Replacing the token expires the weak copies held by deferred calls, which then do
        // nothing. Operations still in out_filling are therefore not handed over.
        _token = std::make_shared<bool>(true);
        for (auto& s : _shards) {
            if (!s->thread.joinable()) continue;
            // While its thread runs, a transport may be closed only there, so the close is posted
            // to the shard's loop.
            boost::asio::post(s->loop.io(), [shard = s.get()] {
                shard->inner->close();
                shard->loop.quit();
            });
        }
        // A separate pass, so that all the threads are told to stop before the first join waits;
        // they wind down side by side.
        for (auto& s : _shards) {
            if (s->thread.joinable()) s->thread.join();
        }
        // The threads are gone: what is left of the inner transports is this thread's to end.
        for (auto& s : _shards) {
            // This also ends the transports of a server that was built but never started.
            if (s->inner) s->inner->close();
            s->inner.reset();
            s->ids.clear();
        }
        _links.clear();
        _addresses.clear();
    }

    std::string peer_address(PeerId peer) const override {
        auto it = _addresses.find(peer);
        return it == _addresses.end() ? std::string() : it->second;
    }
    std::string label() const override { return _label; }
    bool encrypted() const override { return _encrypted; }
    int local_port() const override { return _port; }

    uint64_t dropped() const {
        uint64_t n = 0;
        for (const auto& s : _shards) n += s->dropped.load(std::memory_order_relaxed);
        return n;
    }

    // Game thread: events waiting for it, and operations handed over and not yet carried out.
    NetQueueDepth queued() const {
        NetQueueDepth d;
        for (const auto& s : _shards) {
            // For example, a batch of 10 with the cursor at 4 and 3 events pending counts as 9.
            // Operations that apply() has already taken are not counted, since out_work belongs to
            // the network thread.
            d.in += s->in_work.ops.size() - s->in_cursor;
            {
                std::lock_guard lock(s->in_mutex);
                d.in += s->in_pending.ops.size();
            }
            d.out += s->out_filling.ops.size();
            std::lock_guard lock(s->out_mutex);
            d.out += s->out_pending.ops.size();
        }
        return d;
    }

private:
    struct Link {
        uint32_t shard = 0;
        PeerId key = 0;
    };

    void _schedule_hand_over() {
        if (_hand_over_scheduled) return;
        _hand_over_scheduled = true;
        _game.defer([this, token = std::weak_ptr<bool>(_token)] {
            // The token is tested first because `this` may be gone by now; only then may a member
            // be read.
            if (token.expired() || _closed) return;
            // Cleared before the hand-over, so the next operation schedules a new one. Until then,
            // any number of sends in a frame share this one.
            _hand_over_scheduled = false;
            for (auto& s : _shards) s->hand_over();
        });
    }

    void _end(PeerId peer, OpKind kind) {
        const Link* found = _links.find(peer);
        if (!found) return;
        // Copied, because erasing from the table shifts its slots and would leave the pointer on
        // another entry.
        const Link link = *found;
        Shard& s = *_shards[link.shard];
        // Joins the same queue as the sends, so frames sent to this peer earlier are passed to the
        // transport before the close.
        s.out_filling.push(kind, link.key, 0, Delivery::reliable, {});
        // With the key forgotten, _deliver() skips the frames still queued from this link and its
        // later closed event, so the listener hears of the close once, from the deferred call
        // below.
        s.ids.erase(link.key);
        _links.erase(peer);
        _addresses.erase(peer);
        _schedule_hand_over();
        // As the inner transports do: the layer hears of the close after the current event.
        _game.defer([this, token = std::weak_ptr<bool>(_token), peer] {
            if (!token.expired() && _listener) _listener->peer_closed(peer);
        });
    }

    // Game thread, at the start of its frame: delivers what the network threads queued, within
    // the frame loop's bound on network work per frame; the rest waits for the next frame.
    void _drain() {
        using steady = std::chrono::steady_clock;
        const auto until = steady::now() + std::chrono::microseconds(FrameLoop::IO_BUDGET_US);
        int handled = 0;
        const size_t count = _shards.size();
        // Starts one shard further each frame, so a busy shard cannot use up the budget every
        // time. With three shards the orders are 1 2 0, then 2 0 1, then 0 1 2.
        _first_shard = (_first_shard + 1) % count;
        for (size_t k = 0; k < count; ++k) {
            Shard& s = *_shards[(_first_shard + k) % count];
            while (s.refill()) {
                // The cursor moves on before the delivery, so an early return below never delivers
                // an event twice.
                const Op& op = s.in_work.ops[s.in_cursor++];
                _deliver(s, op);
                if (!_listener) return;  // closed by what was delivered
                if (++handled >= FrameLoop::IO_HANDLERS_PER_FRAME) return;
                // The clock is read only after every 16th event, so the time limit can be overrun
                // by up to 15 events.
                if ((handled & 15) == 0 && steady::now() >= until) return;
            }
        }
    }

    void _deliver(Shard& s, const Op& op) {
        switch (op.kind) {
            case OpKind::opened: {
                PeerId id = _listener->allocate_peer_id();
                while (_links.contains(id)) id = _listener->allocate_peer_id();
                const auto address = s.in_work.data(op);
                // The tables are filled before peer_opened(), because the listener may send to the
                // new peer or close it from inside that event.
                _links[id] = Link{static_cast<uint32_t>(s.index), op.key};
                _addresses[id] = std::string(address.begin(), address.end());
                s.ids[op.key] = id;
                _listener->peer_opened(id);
                break;
            }
            case OpKind::closed: {
                const PeerId* found = s.ids.find(op.key);
                if (!found) break;  // closed from this side already
                // Copied before the erase, which may move or reset the slot. The peer is gone from
                // the tables when the listener hears of it, so a send from that event returns
                // false.
                const PeerId id = *found;
                s.ids.erase(op.key);
                _links.erase(id);
                _addresses.erase(id);
                _listener->peer_closed(id);
                break;
            }
            case OpKind::frame: {
                const PeerId* id = s.ids.find(op.key);
                if (!id) break;
                // The frame is a view into in_work, which close() leaves alone, so it stays valid
                // even if the receiver closes the server.
                _listener->frame_received(*id, op.channel, s.in_work.data(op));
                break;
            }
            default: break;
        }
    }

    FrameLoop& _game;
    std::vector<std::unique_ptr<Shard>> _shards;
    TransportListener* _listener = nullptr;
    Connection _poll;
    PeerTable<Link> _links;
    std::unordered_map<PeerId, std::string> _addresses;  // read only for bounds per address
    // Deferred calls hold it weakly; it expires when close() replaces it or the server is
    // destroyed.
    std::shared_ptr<bool> _token = std::make_shared<bool>(true);
    std::string _label;
    bool _encrypted = false;
    int _port = 0;
    size_t _first_shard = 0;
    bool _hand_over_scheduled = false;
    bool _started = false;
    bool _closed = false;
};

}  // namespace

std::unique_ptr<Transport> make_threaded_server(FrameLoop& game_loop, int threads, const InnerServerFactory& make,
                                                std::error_code& error) {
    auto server = std::make_unique<ThreadedServer>(game_loop);
    error = server->build(threads, make);
    // On failure the half-built server is destroyed here and the caller gets null with `error`
    // set.
    if (error) return nullptr;
    return server;
}

uint64_t threaded_server_dropped_frames(const Transport& transport) {
    // Any other kind of transport gives 0, so callers need not know which one they hold.
    auto* t = dynamic_cast<const ThreadedServer*>(&transport);
    return t ? t->dropped() : 0;
}

NetQueueDepth threaded_server_queued(const Transport& transport) {
    auto* t = dynamic_cast<const ThreadedServer*>(&transport);
    return t ? t->queued() : NetQueueDepth{};
}

}  // namespace talvor
