// HandoffTickets: the one-time tickets with which a party's member, sent over from another
// process of the realm, enters this one without a password.
//
//   auto text = tickets.issue({account, character, ...}, now_ms);   // to the member's process
//   auto used = tickets.redeem(text_from_client, now_ms);           // once, within VALID_MS
//
// A ticket is RANDOM_BYTES from OpenSSL's generator, written as hex. Only its SHA-256 is kept,
// so the table neither holds the secret nor takes time that depends on how much of a guess was
// right. A ticket is good for one redemption within VALID_MS of its issue (up to and including
// that moment); until its member has entered (finish()) or the time is over, it holds a place
// in its leader's party and layer, so that two members in transit cannot overfill either.
//
// Thread: the game thread (GameServer's); time comes in as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvor {

class HandoffTickets {
public:
    static constexpr int64_t VALID_MS = 15000;
    static constexpr size_t RANDOM_BYTES = 32;
    static constexpr size_t TEXT_BYTES = 2 * RANDOM_BYTES;
    // Tickets out at once; each needs an acceptance from another process, so this is far
    // above what a realm makes in 15 s and only bounds a process that floods.
    static constexpr size_t MAX_OUTSTANDING = 4096;

    // What a ticket is bound to: the member's account and character, and the leader (its
    // connection and name here) whose party and layer it joins.
    struct Ticket {
        std::string account;
        int64_t character = 0;
        std::string name;
        int race = 0;
        int32_t leader = 0;
        std::string leader_name;
        int layer = 0;
    };

    // The new ticket's text; nothing when the generator fails or MAX_OUTSTANDING are out.
    std::optional<std::string> issue(Ticket ticket, int64_t now_ms);

    struct Redeemed {
        std::string key;  // for finish()
        Ticket ticket;
    };
    // The ticket, the first time it is shown within its time; nothing when it is unknown,
    // shown before, late or not a ticket's shape at all.
    std::optional<Redeemed> redeem(std::string_view text, int64_t now_ms);
    // The member has entered (or could not): its places are free again.
    void finish(const std::string& key);

    // Places held by tickets not yet finished or lapsed: in the party of `leader`, in `layer`.
    int reserved_for_leader(int32_t leader, int64_t now_ms) const;
    int reserved_in_layer(int layer, int64_t now_ms) const;

    // Drops what has lapsed.
    void expire(int64_t now_ms);
    size_t size() const { return _tickets.size(); }

private:
    struct Entry {
        Ticket ticket;
        int64_t valid_until_ms = 0;  // redeemable up to and including this moment
        int64_t held_until_ms = 0;   // its places are held until then
        bool used = false;
    };
    static std::string _digest(std::string_view text);

    std::unordered_map<std::string, Entry> _tickets;  // SHA-256 of the text → entry
};

}  // namespace talvor
