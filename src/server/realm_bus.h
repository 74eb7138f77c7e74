// RealmBus: this server process's link to the other processes of its realm, over a NATS
// server (the C client nats.c).
//
//   RealmBus bus(loop, {url, RealmBus::make_process_id(), log}, [&](realm::Envelope&& e) {...});
//   bus.publish(realm::Chat{race, name, line});
//
// What arrives is decoded and checked where it arrives; a message that is bad or foreign is
// dropped and counted, one that this process sent itself is ignored, and the rest reaches the
// receiver on the game thread, in the order it came. publish() only queues: the sender thread
// hands the message to the client, so the game thread never waits on the network or on the
// client's locks. A lost connection is logged and the client reconnects on its own, without
// end; the log says when the link is back. Messages published meanwhile wait in the client's
// buffer for the new link (or are dropped once it is full). The URL's password never reaches
// the log.
//
// Thread: made, called and destroyed on the game thread. The client's own threads read the
// socket and call back; they only post to the game loop. The sender thread "talvor-diyar"
// publishes what the queue holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/log_sink.h"
#include "server/realm_messages.h"

struct __natsConnection;
struct __natsSubscription;

namespace talvor {

class FrameLoop;

class RealmBus {
public:
    struct Options {
        std::string url;  // nats://[user:password@]host:port, or several separated by commas
        uint64_t process_id = 0;
        LogSink log;
        // What to hear: every subject of the realm, or one of them (the directory's loads).
        std::string subscription = realm::SUBSCRIPTION;
    };
    using Receiver = std::function<void(realm::Envelope&&)>;

    // Messages waiting for the sender thread; past this publish() drops and counts them.
    static constexpr size_t SEND_QUEUE_MAX = 65536;
    static constexpr int RECONNECT_WAIT_MS = 500;
    static constexpr int CONNECT_TIMEOUT_MS = 2000;

    RealmBus(FrameLoop& loop, Options options, Receiver receiver);
    ~RealmBus();
    RealmBus(const RealmBus&) = delete;
    RealmBus& operator=(const RealmBus&) = delete;

    template <class M>
    void publish(const M& m) {
        auto bytes = realm::encode(_options.process_id, m);
        if (!bytes) return void(++_unsent);
        _queue_send(M::SUBJECT, std::move(*bytes));
    }

    uint64_t process_id() const { return _options.process_id; }
    // Whether the link is up, as the game thread last heard.
    bool connected() const { return _connected; }
    // Messages refused on read (malformed, foreign, of an unknown kind or version).
    uint64_t dropped() const;
    // Messages that could not be handed over (queue or client buffer full, link closed).
    uint64_t unsent() const { return _unsent + _send_failures.load(); }

    // A random id, different for every process and every start.
    static uint64_t make_process_id();

    struct Shared;  // what the client's threads reach
    // For the client's callbacks, on the game thread.
    void _deliver(realm::Envelope&& envelope);
    void _link_changed(bool up);

private:
    void _queue_send(const char* subject, std::vector<uint8_t> bytes);
    void _run_sender();

    FrameLoop& _loop;
    Options _options;
    Receiver _receiver;
    std::string _shown_url;  // the URL without its password
    bool _connected = false;
    bool _ever_connected = false;
    uint64_t _unsent = 0;
    std::atomic<uint64_t> _send_failures{0};
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    Shared* _shared = nullptr;  // freed once the client has called back for the last time
    __natsConnection* _connection = nullptr;
    __natsSubscription* _subscription = nullptr;

    struct Outgoing {
        const char* subject;
        std::vector<uint8_t> bytes;
    };
    std::mutex _send_mutex;
    std::condition_variable _send_wake;
    std::deque<Outgoing> _send_queue;
    bool _stopping = false;
    std::thread _sender;
};

}  // namespace talvor
