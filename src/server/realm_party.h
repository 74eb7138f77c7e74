// RealmParty: what a server process keeps of the parties that reach across the realm's
// processes. A party lives in its leader's process; a player elsewhere holds the leader's
// invitation here, accepts it from here, and is handed over there with a one-time ticket.
//
// Thread: the game thread (GameServer's, which owns it only with both the bus and the shared
// database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/handoff_tickets.h"

namespace talvor {

struct RealmParty {
    // An acceptance not answered within this long is forgotten: its ticket would be late.
    static constexpr int64_t ACCEPT_WAIT_MS = HandoffTickets::VALID_MS;

    // An invitation from a leader on another process, held by the invited player here.
    struct Invitation {
        uint64_t process = 0;
        int32_t inviter = 0;
        std::string inviter_name;
        int64_t expire_ms = 0;
    };
    // An acceptance sent to the leader's process, waiting for its ticket or refusal.
    struct Acceptance {
        uint64_t process = 0;
        int64_t character = 0;
        int64_t sent_ms = 0;
    };
    // A member whose character is being stored before it is sent to its leader's process.
    struct Departure {
        int64_t character = 0;
        std::string address;
        std::string ticket;
    };

    std::unordered_map<int32_t, Invitation> invitations;  // invited player's connection → invitation
    std::unordered_map<int32_t, Acceptance> acceptances;  // accepting player's connection → acceptance
    std::unordered_map<int32_t, Departure> departures;    // departing player's connection → where to
    HandoffTickets tickets;                                // handed out by this process

    // Uses up the invitation the player holds (accepting or declining it, whatever the outcome).
    std::optional<Invitation> take_invitation(int32_t player) {
        auto it = invitations.find(player);
        if (it == invitations.end()) return std::nullopt;
        Invitation held = std::move(it->second);
        invitations.erase(it);
        return held;
    }
};

}  // namespace talvor
