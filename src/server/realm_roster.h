// RealmRoster: who is in the world on the realm's other server processes, as their messages
// on the bus tell it. Each process sends its whole roster every few seconds (in parts when
// it is long) and its joins and leaves as they happen; a process not heard from for
// EXPIRY_MS is taken to be gone, with its players.
//
// Thread: the game thread (GameServer's); time comes in as arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/realm_messages.h"

namespace talvor {

class RealmRoster {
public:
    // Three missed rosters (they come every ROSTER_INTERVAL_MS), well within 10 s.
    static constexpr int64_t ROSTER_INTERVAL_MS = 3000;
    static constexpr int64_t EXPIRY_MS = 9000;

    struct Process {
        uint64_t id = 0;
        int64_t heard_ms = 0;
        std::vector<realm::RosterEntry> entries;
        // The roster being put together from its parts.
        uint32_t generation = 0;
        uint32_t parts_seen = 0;
        bool assembling = false;
        std::vector<realm::RosterEntry> incoming;
    };

    void joined(uint64_t sender, const realm::Joined& m, int64_t now_ms);
    // False when the player was not on the roster (nothing changed).
    bool left(uint64_t sender, const realm::Left& m, int64_t now_ms);
    void roster(uint64_t sender, const realm::Roster& m, int64_t now_ms);
    // Forgets the processes not heard from for EXPIRY_MS; returns how many players went with them.
    size_t expire(int64_t now_ms);

    // Players on the other processes.
    size_t count() const;
    // In the order the processes were first heard from, each roster in its own order.
    const std::vector<Process>& processes() const { return _processes; }

private:
    Process& _process(uint64_t id, int64_t now_ms);

    std::vector<Process> _processes;
};

}  // namespace talvor
