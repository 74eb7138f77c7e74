// An ENet host registered with the frame loop's reactor: the host's socket wakes the loop when
// a datagram arrives, a short timer keeps ENet's retransmits and pings going while it has
// links, and sends are flushed once at the end of the frame in which they were queued. With
// no links the host only waits on its socket, so an idle server sleeps.
// Internal to the ENet transports.
#pragma once

#include <enet/enet.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <system_error>

namespace talvor {

class FrameLoop;

class EnetHost {
public:
    // Called for each ENet event; returns false to stop servicing (the owner closed the host).
    using EventHandler = std::function<bool(ENetEvent&)>;

    EnetHost(FrameLoop& loop, EventHandler handler);
    ~EnetHost();
    EnetHost(const EnetHost&) = delete;
    EnetHost& operator=(const EnetHost&) = delete;

    // bind null: a client host. Returns the error on failure.
    std::error_code create(const ENetAddress* bind, size_t peers, size_t channels);
    ENetHost* get() { return _host; }
    // Starts waiting on the socket; call after create.
    void start();
    // Queues a flush at the end of this frame.
    void schedule_flush();
    // Keeps the service timer running even without connected peers (a connecting client).
    void keep_servicing(bool on);
    void service();
    // Sends what is queued and destroys the host. No event is delivered afterwards.
    void destroy();
    bool alive() const { return _host != nullptr; }

private:
    void _wait_readable();
    void _arm_timer();

    FrameLoop& _loop;
    EventHandler _handler;
    ENetHost* _host = nullptr;
    boost::asio::posix::stream_descriptor _socket;
    boost::asio::steady_timer _timer;
    bool _timer_armed = false;
    bool _flush_scheduled = false;
    bool _keep_servicing = false;
    bool _in_service = false;
    std::shared_ptr<bool> _token = std::make_shared<bool>(true);
};

// ENet's global start, done once per process.
bool enet_ready();

// How a connected link is run (both ends, set when it stands):
// - lost once reliable data has stayed unacknowledged for LINK_TIMEOUT_MS, whatever ENet's
//   back-off says (minimum = maximum);
// - no packet throttle: ENet's throttle drops unreliable packets whenever a round trip comes in
//   longer than the last, so plain jitter would cost snapshots. The state channel is a few
//   hundred bytes twenty times a second; nothing there needs congestion control.
constexpr enet_uint32 LINK_TIMEOUT_MS = 10000;
void enet_tune_link(ENetPeer* peer);

// ENet doubles a reliable command's retransmission time-out at every resend without bound, so
// after a cut of a few seconds the next resend lies seconds past the heal and the link is
// declared lost although it is back. Each resend here waits at most this long (or the link's
// own time-out, when its round trip is longer), so a healed link is found within about a
// second and a dead one is still ended at LINK_TIMEOUT_MS, plus at most one of these.
constexpr enet_uint32 RETRANSMIT_CAP_MS = 1000;
void enet_cap_retransmits(ENetHost* host);

}  // namespace talvor
