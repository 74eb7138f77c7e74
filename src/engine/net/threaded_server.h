// Server transports whose sockets live on network threads of their own.
//
// The game thread keeps the multiplayer layer and everything above it. Each network thread
// runs a loop of its own (its own io_context) with one inner transport on it: the real ENet or
// WebSocket code, unchanged. Only messages cross between the two sides:
//   - in: links opened (with their remote address), links closed and whole frames, queued by
//     the network threads and drained by the game thread at the start of its frame, a bounded
//     number per frame (the rest waits for the next frame);
//   - out: frames sent and links closed during a game frame, handed over at the end of that
//     frame in one batch per network thread, in the order they were made (so a kick still
//     delivers what was sent before it).
// Peer ids still come from the layer: inner transports file their links under keys of their
// own, and the game side maps keys to ids. Nothing of the game is touched off its thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "engine/net/transport.h"

namespace talvor {

class FrameLoop;

// A network thread drops (and counts) a link's frames beyond this rate before they reach the
// game thread, so that a flood cannot grow the queue between them faster than the game drains
// it. It sits well above the layer's own per-peer bound, which still decides who is closed.
constexpr double NET_QUEUE_FRAMES_PER_SECOND = 400.0;
constexpr double NET_QUEUE_FRAME_BURST = 800.0;

// Builds the inner transports, before the threads start: one per loop given (or fewer: ENet has
// one socket, so one thread). An empty result means failure, with `error` set.
using InnerServerFactory =
    std::function<std::vector<std::unique_ptr<Transport>>(std::span<FrameLoop* const> loops, std::error_code& error)>;

// `threads` network threads (at least one); the threads start when the transport is started.
std::unique_ptr<Transport> make_threaded_server(FrameLoop& game_loop, int threads, const InnerServerFactory& make,
                                                std::error_code& error);

// Frames that network threads dropped over NET_QUEUE_FRAMES_PER_SECOND; 0 for other transports.
uint64_t threaded_server_dropped_frames(const Transport& transport);

// What waits between the threads now: events for the game thread (in) and operations for the
// network threads (out). Game thread only; zeros for other transports.
struct NetQueueDepth {
    uint64_t in = 0;
    uint64_t out = 0;
};
NetQueueDepth threaded_server_queued(const Transport& transport);

}  // namespace talvor
