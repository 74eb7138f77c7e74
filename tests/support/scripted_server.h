// A server that plays a script, for tests of the client side: it keeps every call a client
// sends (in order, with its sender), keeps the peers that came and went, and sends what the
// test tells it to. Over any server transport: the in-memory network or real sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/events/signal.h"
#include "engine/loop/frame_loop.h"
#include "engine/math/vec.h"
#include "engine/net/multiplayer_layer.h"
#include "shared/remote_calls.h"

namespace talvor::test {

struct ScriptedServer {
    explicit ScriptedServer(FrameLoop& loop) : layer(loop) {
        layer.set_receiver([this](PeerId from, int, std::span<const uint8_t> frame) {
            return rpc::dispatch(frame, from, true, [this](PeerId peer, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       calls.push_back(rpc::index_of<T>);
                       if constexpr (std::is_same_v<T, rpc::RequestTicketEntry>) tickets.push_back(call);
                       if constexpr (std::is_same_v<T, rpc::RequestAuth>) auths.push_back(call);
                       if constexpr (std::is_same_v<T, rpc::SubmitChat>) chats.push_back(call.text);
                       last_peer = peer;
                       if (on_call) on_call(peer, rpc::index_of<T>);
                   }) == rpc::DecodeError::none;
        });
        events += layer.peer_connected.connect([this](PeerId p) { joined.push_back(p); });
        events += layer.peer_disconnected.connect([this](PeerId p) { left.push_back(p); });
    }
    ~ScriptedServer() { events.clear(); }

    void listen(std::unique_ptr<Transport> transport) { layer.install(std::move(transport)); }

    template <class Call>
    bool say(PeerId to, const Call& call) {
        return rpc::send(layer, to, call);
    }

    // What a server sends when it lets a player into the world: the acceptance, then the
    // counts, the layer, the party and a system line.
    void admit(PeerId to, const std::string& name, Vec3f pos, std::vector<std::string> party = {}) {
        say(to, rpc::LoginAccepted{name, pos, 0.0, 0});
        say(to, rpc::ReceiveOnlineCount{3});
        say(to, rpc::ReceiveLayer{101, 3});
        if (!party.empty()) say(to, rpc::ReceiveParty{party.front(), party});
        say(to, rpc::ReceiveChat{"", name + " oyuna katıldı."});
    }

    MultiplayerLayer layer;
    std::vector<uint8_t> calls;
    std::vector<rpc::RequestTicketEntry> tickets;
    std::vector<rpc::RequestAuth> auths;
    std::vector<std::string> chats;
    std::vector<PeerId> joined, left;
    PeerId last_peer = 0;
    std::function<void(PeerId, uint8_t call_index)> on_call;
    ConnectionSet events;
};

}  // namespace talvor::test
