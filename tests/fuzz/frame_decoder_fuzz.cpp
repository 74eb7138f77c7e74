// Fuzz target for the remote-call frame decoder. Every input is dispatched as both roles and
// from both kinds of sender; whatever decodes must encode back to exactly the same bytes (the
// encoding is canonical), and nothing may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "shared/remote_calls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> frame(data, size);
    for (const bool at_server : {true, false}) {
        for (const talvor::PeerId from : {1, 7}) {
            talvor::rpc::dispatch(frame, from, at_server, [&](talvor::PeerId, const auto& call) {
                std::vector<uint8_t> again;
                if (!talvor::rpc::encode(call, again)) std::abort();
                if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
            });
        }
    }
    talvor::wire::decode_handshake(frame);
    return 0;
}
