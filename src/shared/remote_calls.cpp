/*
 * Turns the compile-time call catalogue into a table indexed by a frame's first byte, for looking
 * up names and declarations. It also does the last step of sending, passing an already encoded
 * frame to the layer on its call's channel and delivery.
 */
#include "shared/remote_calls.h"

#include <array>

namespace talvor::rpc {

namespace {

template <class... Calls>
constexpr std::array<CallSpec, sizeof...(Calls)> specs_of(CallList<Calls...>) {
    // The pack expands in catalogue order, so each position equals that call's index_of value.
    return {Calls::spec...};
}

constexpr auto SPECS = specs_of(Catalogue{});

}  // namespace

const CallSpec* call_spec(uint8_t index) { return index < SPECS.size() ? &SPECS[index] : nullptr; }

const char* call_name(uint8_t index) { return index < SPECS.size() ? SPECS[index].name : ""; }

bool send_frame(MultiplayerLayer& layer, PeerId to, const CallSpec& spec, std::span<const uint8_t> frame) {
    // A side sends only what the other side may receive.
    const bool from_server = layer.is_server();
    // For example, submit_state sent from a server compares false with true and is refused before
    // reaching the layer.
    if ((spec.direction == Direction::to_client) != from_server) return false;
    return layer.send(to, spec.channel, spec.delivery, frame);
}

const char* decode_error_name(DecodeError e) {
    switch (e) {
        case DecodeError::none: return "none";
        case DecodeError::empty: return "empty";
        case DecodeError::unknown_call: return "unknown_call";
        case DecodeError::wrong_direction: return "wrong_direction";
        case DecodeError::wrong_sender: return "wrong_sender";
        case DecodeError::malformed: return "malformed";
        case DecodeError::trailing_bytes: return "trailing_bytes";
    }
    return "?";
}

}  // namespace talvor::rpc
