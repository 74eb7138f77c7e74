// A stand-in for libFuzzer where clang is missing: feeds the target every valid frame of the
// catalogue, then a fixed number of seeded mutations of them (bit flips, cuts, inserted and
// repeated bytes). Usage: fuzz_replay [iterations]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/text/pcg32.h"
#include "shared/remote_calls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Builds one valid encoded frame for each call listed, plus a handshake. Starting from valid
// frames lets mutations get past the first checks of a decoder more often than random bytes would.
std::vector<std::vector<uint8_t>> seeds() {
    using namespace talvor;
    using namespace talvor::rpc;
    std::vector<std::vector<uint8_t>> out;
    // Generic, so one helper serves the different call types; each call is encoded into its own
    // new buffer.
    auto add = [&](const auto& call) {
        std::vector<uint8_t> f;
        encode(call, f);
        out.push_back(std::move(f));
    };
    const std::vector<CharacterSummary> list{{1, "Kara", 0, 1, 0, 1}, {2, "Ağaç", 1, 2, 1, 3}};
    add(RequestAuth{"Ayşe", "gizli", 4, true});
    add(RequestCreateCharacter{"Kara", 0, 1, 0});
    add(RequestDeleteCharacter{1, "Kara"});
    add(RequestEnterWorld{1});
    add(SubmitState{{1, 2, 3}, 0.5});
    add(SubmitChat{"merhaba ★"});
    add(RequestParty{"invite", "Kara"});
    add(AuthResult{true, "", "Ayşe", list});
    add(CharactersUpdated{list, "Kara oluşturuldu."});
    add(LoginAccepted{"Kara", {1, 2, 3}, 0.5, 0x110});
    add(LoginRejected{"Atıldınız."});
    add(SpawnPlayer{5, "Kara", {1, 2, 3}, 0.5, 1});
    add(DespawnPlayer{5});
    add(ReceiveSnapshot{std::vector<uint8_t>(44, 3)});
    add(CorrectPosition{{1, 2, 3}});
    add(ReceiveOnlineCount{3});
    add(ReceiveLayer{1, 20});
    add(ReceiveParty{"Kara", {"Kara", "Ak"}});
    add(ReceivePartyInvite{"Kara"});
    add(ReceiveChat{"", "sistem"});
    // The handshake is not a remote call and has its own encoder, so it bypasses `add`.
    out.push_back(wire::encode_handshake(5));
    return out;
}

}  // namespace

// Feeds the valid frames first, then mutated copies. The seed is fixed, so a shorter run tests
// exactly the first inputs of a longer one, and a failure comes back when the program is run again
// with at least as many iterations.
int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
    const auto base = seeds();
    for (const auto& s : base) LLVMFuzzerTestOneInput(s.data(), s.size());
    talvor::Pcg32 rng(20260101);
    std::vector<uint8_t> f;
    for (long i = 0; i < iterations; ++i) {
        // The copy keeps the seeds intact. The list is never empty, so the remainder is always
        // defined.
        f = base[rng.next_u32() % base.size()];
        const int edits = 1 + static_cast<int>(rng.next_u32() % 4);
        for (int e = 0; e < edits; ++e) {
            const uint32_t op = rng.next_u32() % 5;
            // Stays 0 for an empty frame, where cutting and inserting still work. Edits that need
            // an existing byte check for one first; when that check fails, the edit does nothing
            // but still counts.
            const size_t at = f.empty() ? 0 : rng.next_u32() % f.size();
            // Flips exactly one bit, so a byte of 0x05 with bit 1 chosen becomes 0x07.
            if (op == 0 && !f.empty()) f[at] ^= static_cast<uint8_t>(1u << (rng.next_u32() % 8));
            else if (op == 1) f.resize(at);
            else if (op == 2) f.insert(f.begin() + static_cast<long>(at), static_cast<uint8_t>(rng.next_u32()));
            else if (op == 3 && !f.empty()) f[at] = static_cast<uint8_t>(rng.next_u32());
            else if (op == 4 && !f.empty()) f.insert(f.end(), f.begin(), f.begin() + static_cast<long>(at));
        }
        LLVMFuzzerTestOneInput(f.data(), f.size());
    }
    // Counts the seeds as well: with 21 of them and the default 200000 iterations it prints
    // 200021.
    std::printf("fuzz replay: %ld inputs, no fault\n", iterations + static_cast<long>(base.size()));
    return 0;
}
