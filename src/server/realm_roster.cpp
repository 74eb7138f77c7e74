/*
 * Keeps one Process per sender and applies that sender's joins, leaves and rosters to it. Every
 * handler goes through _process(), which adds an unknown sender and renews its time, so even a
 * message that changes nothing puts off expire(). Roster parts gather in `incoming` and replace
 * `entries` only when the last one is in, so count() never sees a half-built roster.
 */
#include "server/realm_roster.h"

#include <algorithm>

namespace talvor {

// The reference points into the vector: adding or expiring a process may invalidate it.
RealmRoster::Process& RealmRoster::_process(uint64_t id, int64_t now_ms) {
    auto it = std::find_if(_processes.begin(), _processes.end(), [id](const Process& p) { return p.id == id; });
    if (it == _processes.end()) {
        _processes.push_back(Process{});
        it = _processes.end() - 1;
        it->id = id;
    }
    it->heard_ms = now_ms;
    return *it;
}

void RealmRoster::joined(uint64_t sender, const realm::Joined& m, int64_t now_ms) {
    Process& p = _process(sender, now_ms);
    const realm::RosterEntry entry{m.name, m.race, m.layer};
    auto it = std::find_if(p.entries.begin(), p.entries.end(), [&](const auto& e) { return e.name == m.name; });
    if (it != p.entries.end()) *it = entry;
    else p.entries.push_back(entry);
}

bool RealmRoster::left(uint64_t sender, const realm::Left& m, int64_t now_ms) {
    Process& p = _process(sender, now_ms);
    auto it = std::find_if(p.entries.begin(), p.entries.end(), [&](const auto& e) { return e.name == m.name; });
    if (it == p.entries.end()) return false;
    p.entries.erase(it);
    return true;
}

void RealmRoster::roster(uint64_t sender, const realm::Roster& m, int64_t now_ms) {
    Process& p = _process(sender, now_ms);
    // A new generation starts afresh; a part that is missing leaves the old roster standing
    // until a later generation arrives whole.
    if (!p.assembling || m.generation != p.generation) {
        if (m.part != 0) {
            p.assembling = false;
            return;
        }
        p.assembling = true;
        p.generation = m.generation;
        p.parts_seen = 0;
        p.incoming.clear();
    }
    // Parts must arrive in order. If part 2 follows part 0, parts_seen is 1, so assembly stops,
    // and a late part 1 is then ignored because only part 0 can start one.
    if (m.part != p.parts_seen) {
        p.assembling = false;
        return;
    }
    p.incoming.insert(p.incoming.end(), m.entries.begin(), m.entries.end());
    ++p.parts_seen;
    if (p.parts_seen == m.parts) {
        p.entries.swap(p.incoming);
        p.incoming.clear();
        p.assembling = false;
    }
}

size_t RealmRoster::expire(int64_t now_ms) {
    size_t gone = 0;
    std::erase_if(_processes, [&](const Process& p) {
        // Silence of exactly EXPIRY_MS counts as gone: last heard at 1000, a process stays at 9999
        // and goes at 10000.
        if (now_ms - p.heard_ms < EXPIRY_MS) return false;
        gone += p.entries.size();
        return true;
    });
    return gone;
}

size_t RealmRoster::count() const {
    size_t n = 0;
    for (const Process& p : _processes) n += p.entries.size();
    return n;
}

}  // namespace talvor
