// What the net tests read off a server-side multiplayer layer: the peers that opened and
// closed, and the chat and state calls that arrived (decoded through the real catalogue).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/events/signal.h"
#include "engine/net/multiplayer_layer.h"
#include "shared/remote_calls.h"

namespace talvor::test {

struct ServerWatch {
    void watch(MultiplayerLayer& server) {
        events += server.peer_connected.connect([this](PeerId p) { opened.push_back(p); });
        events += server.peer_disconnected.connect([this](PeerId p) { closed.push_back(p); });
        server.set_receiver([this](PeerId from, int, std::span<const uint8_t> f) {
            return rpc::dispatch(f, from, true, [&](PeerId p, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       if constexpr (std::is_same_v<T, rpc::SubmitChat>) chats.emplace_back(p, call.text);
                       if constexpr (std::is_same_v<T, rpc::SubmitState>) states.emplace_back(p, call.pos.x);
                   }) == rpc::DecodeError::none;
        });
    }

    ConnectionSet events;
    std::vector<PeerId> opened, closed;
    std::vector<std::pair<PeerId, std::string>> chats;
    std::vector<std::pair<PeerId, float>> states;
};

}  // namespace talvor::test
