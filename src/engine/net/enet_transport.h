// ENet over UDP: two channels, 0 reliable and 1 unreliable sequenced (ENet drops a sequenced
// packet that arrives after a newer one). ENet 1.3 speaks IPv4 only.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "engine/net/transport.h"

namespace talvor {

class FrameLoop;

struct EnetServerOptions {
    int port = 7777;          // 0: any free port (see enet_local_port)
    size_t max_peers = 256;   // further connection attempts go unanswered and time out
    std::string bind_address; // empty: every interface
    // true: the host lives on a network thread of its own and frames cross to the caller's loop
    // as messages (threaded_server.h). One socket, so one thread at most.
    bool network_thread = false;
};

// Listens at once; on failure returns null and sets `error` (port taken, out of range).
std::unique_ptr<Transport> make_enet_server(FrameLoop& loop, const EnetServerOptions& options, std::error_code& error);

// Starts connecting to `host` (an IPv4 literal, or a name resolved on the spot) at `port`. The
// attempt fails after `connect_timeout` seconds without an answer. Returns null and sets
// `error` when the address cannot be used.
std::unique_ptr<Transport> make_enet_client(FrameLoop& loop, const std::string& host, int port,
                                            double connect_timeout, std::error_code& error);

// The local UDP port of a transport (0 when it has none).
int enet_local_port(const Transport& transport);

}  // namespace talvor
