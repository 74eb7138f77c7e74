// The placeholder connection of a layer that has none: never connected, sends nothing.
#pragma once

#include "engine/net/transport.h"

namespace talvor {

class OfflineTransport final : public Transport {
public:
    bool is_server() const override { return false; }
    bool is_offline() const override { return true; }
    void start(TransportListener&) override {}
    bool send(PeerId, int, Delivery, std::span<const uint8_t>) override { return false; }
    void close_peer(PeerId) override {}
    void close() override {}
    std::string label() const override { return "offline"; }
};

}  // namespace talvor
