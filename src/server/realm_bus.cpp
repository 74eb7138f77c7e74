/*
 * Links one server process to a NATS server and carries realm messages between the client's
 * threads and the game loop. Incoming bytes are decoded on a client thread and posted to the loop,
 * where _deliver hands them to the receiver; link changes reach _link_changed the same way.
 * Outgoing bytes pass through a locked queue to the sender thread, which publishes them. The
 * callbacks hold only the heap-allocated Shared, so the destructor drains the sender, closes the
 * connection and waits for the last callbacks before it frees Shared.
 */
#include "server/realm_bus.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nats/nats.h>
#include <pthread.h>

#include <chrono>
#include <random>

#include "engine/loop/frame_loop.h"

namespace talvor {

// Lives until the client has called back for the last time (its closed handler and the
// subscription's completion), which may be after the bus is gone; it never touches the bus
// itself off the game thread.
struct RealmBus::Shared {
    boost::asio::io_context* io = nullptr;
    std::weak_ptr<bool> alive;
    RealmBus* bus = nullptr;  // dereferenced only on the game thread, while `alive` holds
    uint64_t own_id = 0;
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> closing{false};

    std::mutex mutex;
    std::condition_variable done;
    bool closed = false;
    bool subscription_done = false;

    // The posted call carries copies of `alive` and `bus`, so it does not need Shared when it
    // runs. The check happens on the game thread, where the bus is also destroyed, so the bus
    // cannot vanish between the check and the call.
    template <class Fn>
    void to_game(Fn fn) {
        boost::asio::post(*io, [alive = alive, bus = bus, fn = std::move(fn)]() mutable {
            if (alive.expired()) return;
            fn(*bus);
        });
    }
};

namespace {

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* shared = static_cast<RealmBus::Shared*>(closure);
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    const auto size = static_cast<size_t>(natsMsg_GetDataLength(msg));
    const char* subject = natsMsg_GetSubject(msg);
    // Decoding comes before natsMsg_Destroy because subject and data point into the message. A
    // null data pointer gives an empty span, which decode refuses as shorter than its header.
    std::optional<realm::Envelope> envelope =
        realm::decode(subject ? subject : "", std::span<const uint8_t>(data, data ? size : 0));
    natsMsg_Destroy(msg);
    if (!envelope) {
        shared->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (envelope->sender == shared->own_id) return;
    shared->to_game([e = std::move(*envelope)](RealmBus& bus) mutable { bus._deliver(std::move(e)); });
}

void on_disconnected(natsConnection*, void* closure) {
    auto* shared = static_cast<RealmBus::Shared*>(closure);
    if (shared->closing) return;
    shared->to_game([](RealmBus& bus) { bus._link_changed(false); });
}

// Registered both for a first connection that succeeds late and for reconnections; _link_changed
// tells the two apart by _ever_connected.
void on_connected(natsConnection*, void* closure) {
    auto* shared = static_cast<RealmBus::Shared*>(closure);
    if (shared->closing) return;
    shared->to_game([](RealmBus& bus) { bus._link_changed(true); });
}

void on_closed(natsConnection*, void* closure) {
    auto* shared = static_cast<RealmBus::Shared*>(closure);
    std::lock_guard lock(shared->mutex);
    shared->closed = true;
    // Notified while the mutex is held: the destructor can see both flags only after the unlock,
    // so it cannot free Shared before notify_all has returned.
    shared->done.notify_all();
}

void on_subscription_done(void* closure) {
    auto* shared = static_cast<RealmBus::Shared*>(closure);
    std::lock_guard lock(shared->mutex);
    shared->subscription_done = true;
    shared->done.notify_all();
}

}  // namespace

uint64_t RealmBus::make_process_id() {
    std::random_device device;
    std::mt19937_64 gen((static_cast<uint64_t>(device()) << 32) ^ device() ^
                        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Zero is drawn again because the messages refuse it as a process id in `holder` and `to`.
    uint64_t id = 0;
    while (id == 0) id = gen();
    return id;
}

RealmBus::RealmBus(FrameLoop& loop, Options options, Receiver receiver)
    : _loop(loop), _options(std::move(options)), _receiver(std::move(receiver)) {
    _shown_url = realm::redact_url(_options.url);
    // Filled in before the connect call, because the client's threads may call back with it from
    // then on.
    _shared = new Shared;
    _shared->io = &_loop.io();
    _shared->alive = _alive;
    _shared->bus = this;
    _shared->own_id = _options.process_id;

    natsOptions* opts = nullptr;
    // Each step runs only while s is NATS_OK, so the first failure skips the rest and ends in the
    // one error branch below.
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, _options.url.c_str());
    if (s == NATS_OK) s = natsOptions_SetName(opts, "talvor-server");
    if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
    // Each message goes to the socket at once, from the sender thread: the client's own
    // flusher would hold it back about a millisecond to gather more.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, RECONNECT_WAIT_MS);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, CONNECT_TIMEOUT_MS);
    // With this option a server that is down at start does not fail the setup: the client keeps
    // trying in the background and calls on_connected once it succeeds.
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, on_connected, _shared);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, on_disconnected, _shared);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, on_connected, _shared);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, on_closed, _shared);
    bool up = false;
    if (s == NATS_OK) {
        s = natsConnection_Connect(&_connection, opts);
        up = s == NATS_OK;
        // Not yet connected counts as success, so the subscription is still made and takes effect
        // when the link comes up; `up` stays false.
        if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
    }
    if (s == NATS_OK) s = natsConnection_Subscribe(&_subscription, _connection, _options.subscription.c_str(), on_message, _shared);
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(_subscription, on_subscription_done, _shared);
    // One round trip at start, so that the server knows the subscription before this process
    // says anything that an answer could follow.
    if (s == NATS_OK && up) natsConnection_FlushTimeout(_connection, CONNECT_TIMEOUT_MS);
    if (opts) natsOptions_Destroy(opts);

    if (s != NATS_OK) {
        _options.log.write_error(fmt::format("[Diyar] Mesaj yolu açılamadı ({}): {}; sunucu tek başına sürüyor",
                                             _shown_url, natsStatus_GetText(s)));
        if (_subscription) natsSubscription_Destroy(_subscription);
        if (_connection) natsConnection_Destroy(_connection);
        _subscription = nullptr;
        _connection = nullptr;
        delete _shared;
        _shared = nullptr;
        // No sender thread runs in this state. The null _connection makes _queue_send count each
        // message as unsent, and the null _shared makes the destructor return early.
        return;
    }
    if (up) {
        _options.log.write_info(fmt::format("[Diyar] Mesaj yoluna bağlanıldı ({})", _shown_url));
        _connected = _ever_connected = true;
    } else {
        _options.log.write_error(fmt::format("[Diyar] Mesaj yoluna bağlanılamadı ({}); yeniden deneniyor", _shown_url));
    }
    // Started last, because _run_sender reads _connection without a lock and relies on it being
    // set.
    _sender = std::thread([this] {
        pthread_setname_np(pthread_self(), "talvor-diyar");
        _run_sender();
    });
}

// The order matters: the sender must be joined before the connection it publishes on is closed.
// This blocks the game thread, for up to 1 second in the flush and 5 in the wait.
RealmBus::~RealmBus() {
    {
        std::lock_guard lock(_send_mutex);
        _stopping = true;
    }
    _send_wake.notify_all();
    if (_sender.joinable()) _sender.join();
    if (!_shared) return;

    _shared->closing = true;
    if (_connected) natsConnection_FlushTimeout(_connection, 1000);
    natsConnection_Close(_connection);
    bool finished = false;
    {
        std::unique_lock lock(_shared->mutex);
        finished = _shared->done.wait_for(lock, std::chrono::seconds(5),
                                          [this] { return _shared->closed && _shared->subscription_done; });
    }
    natsSubscription_Destroy(_subscription);
    natsConnection_Destroy(_connection);
    // A client that never called back keeps the little it could still reach.
    if (finished) delete _shared;
}

uint64_t RealmBus::dropped() const { return _shared ? _shared->dropped.load() : 0; }

// Only the subject pointer is kept, which is enough because publish() passes a message type's
// static SUBJECT. With 65536 messages waiting, the next one is lost and counted. _unsent is a
// plain integer because only the game thread changes it, unlike _send_failures.
void RealmBus::_queue_send(const char* subject, std::vector<uint8_t> bytes) {
    if (!_connection) return void(++_unsent);
    {
        std::lock_guard lock(_send_mutex);
        if (_send_queue.size() >= SEND_QUEUE_MAX) return void(++_unsent);
        _send_queue.push_back(Outgoing{subject, std::move(bytes)});
    }
    _send_wake.notify_one();
}

// Swaps the whole queue out under the lock and publishes without it, so _queue_send never waits
// for a publish. Messages already in the batch no longer count towards SEND_QUEUE_MAX.
void RealmBus::_run_sender() {
    std::deque<Outgoing> batch;
    for (;;) {
        {
            std::unique_lock lock(_send_mutex);
            _send_wake.wait(lock, [this] { return _stopping || !_send_queue.empty(); });
            if (_stopping && _send_queue.empty()) return;
            // What was queued before the stop still goes out (a stopping server's last roster).
            batch.swap(_send_queue);
        }
        for (const Outgoing& o : batch)
            if (natsConnection_Publish(_connection, o.subject, o.bytes.data(), static_cast<int>(o.bytes.size())) != NATS_OK)
                _send_failures.fetch_add(1, std::memory_order_relaxed);
        batch.clear();
    }
}

void RealmBus::_deliver(realm::Envelope&& envelope) { _receiver(std::move(envelope)); }

void RealmBus::_link_changed(bool up) {
    if (up == _connected) return;
    _connected = up;
    if (!up) {
        _options.log.write_error(fmt::format("[Diyar] Mesaj yolu bağlantısı koptu ({}); yeniden deneniyor", _shown_url));
    } else if (_ever_connected) {
        _options.log.write_info(fmt::format("[Diyar] Mesaj yolu bağlantısı geri geldi ({})", _shown_url));
    } else {
        _options.log.write_info(fmt::format("[Diyar] Mesaj yoluna bağlanıldı ({})", _shown_url));
    }
    // Also reached when the link goes down, without effect: _connected starts false, so a down
    // passes the first check only after an up has set this.
    _ever_connected = true;
}

}  // namespace talvor
