// RealmLoads: the directory's view of a realm's server processes, from the loads they publish
// on the bus, and its choice of where the next player goes.
//
//   loads.heard(envelope.sender, load, now_ms);
//   if (auto url = loads.choose(now_ms)) ... else 404
//
// A process leaves the choice when it says it takes no logins (stopping, draining), and when
// nothing was heard from it for EXPIRY_MS (killed, cut off). The least loaded is the one with
// the fewest connections, counting those handed out since its last load: players sent within
// one publishing interval spread over the processes instead of all landing on the one that was
// emptiest at its last word.
//
// Thread: none of its own; the directory's one thread. Time is given, never read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "server/realm_messages.h"

namespace talvor {

class RealmLoads {
public:
    // Three of the processes' two-second turns, so a process leaves within 10 s of its last load.
    static constexpr int64_t EXPIRY_MS = 6000;

    struct Process {
        std::string url;
        uint32_t in_world = 0;
        uint32_t connected = 0;
        uint32_t handed_out = 0;  // answers naming it since its last load
        int64_t heard_ms = 0;
    };

    void heard(uint64_t sender, const realm::Load& m, int64_t now_ms) {
        if (!m.takes_logins) {
            _processes.erase(sender);
            return;
        }
        _processes[sender] = Process{m.public_url, m.in_world, m.connected, 0, now_ms};
    }

    // The address of the least-loaded live process that takes logins, counted as handed out.
    std::optional<std::string> choose(int64_t now_ms) {
        expire(now_ms);
        Process* best = nullptr;
        for (auto& [id, p] : _processes) {
            auto key = [](const Process& q) { return std::tuple(q.connected + q.handed_out, q.in_world, q.url); };
            if (!best || key(p) < key(*best)) best = &p;
        }
        if (!best) return std::nullopt;
        ++best->handed_out;
        return best->url;
    }

    void expire(int64_t now_ms) {
        std::erase_if(_processes, [&](const auto& entry) { return now_ms - entry.second.heard_ms > EXPIRY_MS; });
    }

    const std::map<uint64_t, Process>& processes() const { return _processes; }

private:
    std::map<uint64_t, Process> _processes;
};

}  // namespace talvor
