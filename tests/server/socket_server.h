// A GameServer behind a real ENet or WebSocket server on an ephemeral loopback port, run on
// real time, and recording clients that connect to it over the same kind of socket. The
// server's sockets live on network threads, as in the real program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/net/enet_transport.h"
#include "engine/net/ws_transport.h"
#include "server_harness.h"

namespace talvor::testing {

enum class SocketKind { enet, ws };

struct SocketServer {
    // The server saves under `dir`; its information lines go to `info` when given.
    SocketServer(SocketKind kind, const std::filesystem::path& dir, std::vector<std::string>* info = nullptr)
        : kind(kind), loop(clock), layer(loop) {
        std::error_code error;
        if (kind == SocketKind::enet) {
            EnetServerOptions o;
            o.port = 0;
            o.bind_address = "127.0.0.1";
            o.network_thread = true;
            layer.install(make_enet_server(loop, o, error));
            if (!error) port = enet_local_port(layer.transport());
        } else {
            WsServerOptions o;
            o.port = 0;
            o.bind_address = "127.0.0.1";
            o.network_threads = 2;
            layer.install(make_ws_server(loop, o, error));
            if (!error) port = ws_local_port(layer.transport());
        }
        EXPECT_FALSE(error) << error.message();
        GameServer::Options options;
        options.data_dir = dir.string();
        options.log_info = [info](const std::string& l) {
            if (info) info->push_back(l);
        };
        options.log_error = [](const std::string&) {};
        server = std::make_unique<GameServer>(loop, layer, options);
        rpc::route_to_server(layer, *server);
    }

    // A client that has had its handshake (the test fails otherwise) and records every call.
    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>(loop);
        std::error_code error;
        if (kind == SocketKind::enet) {
            c->layer.install(make_enet_client(loop, "127.0.0.1", port, 5.0, error));
        } else {
            WsClientOptions o;
            o.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
            c->layer.install(make_ws_client(loop, o, error));
        }
        EXPECT_FALSE(error) << error.message();
        record_calls(*c);
        EXPECT_TRUE(pump_real_time_until(loop, [&] { return c->layer.status() == ConnectionStatus::connected; }));
        c->peer = c->layer.unique_id();
        return c;
    }

    template <class Call>
    bool request(Client& c, const Call& call, const std::function<bool()>& answered) {
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, call)) << Call::spec.name;
        return pump_real_time_until(loop, answered);
    }

    SocketKind kind;
    SystemClock clock;
    FrameLoop loop;
    MultiplayerLayer layer;
    int port = 0;
    std::unique_ptr<GameServer> server;
};

}  // namespace talvor::testing
