// WebSocket transports over Boost.Beast, plain (ws://) or with TLS (wss://). A WebSocket is
// one reliable, ordered stream: every frame arrives, in the order of sending, whatever its
// channel and delivery. Each frame is one binary message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "engine/net/tls_options.h"
#include "engine/net/transport.h"

namespace talvor {

class FrameLoop;

struct WsServerOptions {
    int port = 8080;           // 0: any free port (see ws_local_port)
    std::string bind_address;  // empty: every interface, IPv4 and IPv6
    std::optional<TlsServerOptions> tls;
};

// Listens at once; null with `error` set when the port cannot be bound or the TLS key and
// certificate do not load.
std::unique_ptr<Transport> make_ws_server(FrameLoop& loop, const WsServerOptions& options, std::error_code& error);

struct WsUrl {
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    int port = 0;
    std::string target = "/";
};
// Parses "ws://host[:port][/path]" or "wss://…"; nullopt when malformed.
std::optional<WsUrl> parse_ws_url(const std::string& url);

struct WsClientOptions {
    std::string url;
    double handshake_timeout = 30.0;  // connect, TLS and WebSocket handshakes together
    TlsClientOptions tls;             // used for wss:// only
};

// Starts connecting; null with `error` set when the URL is malformed.
std::unique_ptr<Transport> make_ws_client(FrameLoop& loop, const WsClientOptions& options, std::error_code& error);

int ws_local_port(const Transport& transport);

}  // namespace talvor
