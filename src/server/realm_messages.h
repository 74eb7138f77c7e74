// The messages that the server processes of one realm exchange over the bus, declared once.
//
// Each message is a plain struct with a fixed subject and one `serialize(S&)` that both writes
// and reads it (S is wire::WireWriter or wire::WireReader), as the remote calls do. On the bus a
// message is an envelope:
//
//   'T' 'L' 'V' 'D'  version(u8)  type(u8)  sender(u64)  fields...
//
// `sender` is the publishing process's id, so that a process can ignore its own messages.
// decode() checks everything (magic, version, a known type on its own subject, every field's
// bounds and UTF-8, no trailing bytes) and refuses the message on the first fault.
//
// Thread: none of its own; plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/net/wire.h"
#include "shared/game_data.h"

namespace talvor::realm {

constexpr uint8_t VERSION = 1;
// Every subject of the realm lies under this prefix; a process subscribes to all of them.
constexpr const char* SUBJECT_PREFIX = "talvor.diyar.";
constexpr const char* SUBSCRIPTION = "talvor.diyar.>";
// Far above a character name or a chat line, low enough that a hostile message cannot make a
// receiver allocate much.
constexpr size_t NAME_MAX_BYTES = 64;
constexpr size_t TEXT_MAX_BYTES = 1024;
// Players one roster message lists; a larger roster goes out in several parts.
constexpr size_t ROSTER_PART_MAX = 2000;
// A process's public address ("host:port" or a ws:// / wss:// URL).
constexpr size_t URL_MAX_BYTES = 256;

// The directory's load messages are 6; parties across processes use 7 to 12.
enum class Type : uint8_t {
    chat = 1,
    joined = 2,
    left = 3,
    roster = 4,
    taken = 5,
    load = 6,
    party_invite = 7,
    invite_answer = 8,
    party_accept = 9,
    accept_refused = 10,
    party_ticket = 11,
    party_decline = 12,
    released = 13,
};

namespace detail {
template <class S>
bool race(S& s, int32_t& v) {
    uint8_t r = static_cast<uint8_t>(v);
    if (!s.u8(r) || r >= GameData::race_count()) return false;
    v = r;
    return true;
}
template <class S>
bool layer(S& s, int32_t& v) {
    uint32_t l = static_cast<uint32_t>(v);
    if (!s.u32(l) || l == 0 || l > 0x7FFFFFFF) return false;
    v = static_cast<int32_t>(l);
    return true;
}
// A connection's id on the process that holds it: 2 … 2^31 − 1 (1 is the server itself).
template <class S>
bool peer(S& s, int32_t& v) {
    uint32_t p = static_cast<uint32_t>(v);
    if (!s.u32(p) || p < 2 || p > 0x7FFFFFFF) return false;
    v = static_cast<int32_t>(p);
    return true;
}
template <class S>
bool character(S& s, int64_t& v) {
    return s.integer(v) && v > 0;
}
// A one-byte code of an enum whose codes run from `low` to `high`.
template <class S, class E>
bool code(S& s, E& v, uint8_t low, uint8_t high) {
    uint8_t c = static_cast<uint8_t>(v);
    if (!s.u8(c) || c < low || c > high) return false;
    v = static_cast<E>(c);
    return true;
}
template <class S>
bool name(S& s, std::string& v) {
    return s.text(v, NAME_MAX_BYTES) && !v.empty();
}
template <class S>
bool u64(S& s, uint64_t& v) {
    uint32_t low = static_cast<uint32_t>(v), high = static_cast<uint32_t>(v >> 32);
    if (!s.u32(low) || !s.u32(high)) return false;
    v = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}
}  // namespace detail

// A chat line of a player, for every player of its race.
struct Chat {
    static constexpr Type TYPE = Type::chat;
    static constexpr const char* SUBJECT = "talvor.diyar.sohbet";
    int32_t race = 0;
    std::string from_name;
    std::string text;
    template <class S>
    bool serialize(S& s) {
        return detail::race(s, race) && s.text(from_name, NAME_MAX_BYTES) && !from_name.empty() &&
               s.text(text, TEXT_MAX_BYTES) && !text.empty();
    }
};

// A player entered the world on the sending process.
struct Joined {
    static constexpr Type TYPE = Type::joined;
    static constexpr const char* SUBJECT = "talvor.diyar.giris";
    std::string name;
    int32_t race = 0;
    int32_t layer = 1;
    template <class S>
    bool serialize(S& s) {
        return s.text(name, NAME_MAX_BYTES) && !name.empty() && detail::race(s, race) && detail::layer(s, layer);
    }
};

// A player left the world on the sending process.
struct Left {
    static constexpr Type TYPE = Type::left;
    static constexpr const char* SUBJECT = "talvor.diyar.cikis";
    std::string name;
    int32_t race = 0;
    template <class S>
    bool serialize(S& s) {
        return s.text(name, NAME_MAX_BYTES) && !name.empty() && detail::race(s, race);
    }
};

struct RosterEntry {
    std::string name;
    int32_t race = 0;
    int32_t layer = 1;
    bool operator==(const RosterEntry&) const = default;
};

// Who is in the world on the sending process, repeated every few seconds: one part of
// `parts` (numbered from 0) of the roster numbered `generation`.
struct Roster {
    static constexpr Type TYPE = Type::roster;
    static constexpr const char* SUBJECT = "talvor.diyar.liste";
    uint32_t generation = 0;
    uint16_t part = 0;
    uint16_t parts = 1;
    std::vector<RosterEntry> entries;
    template <class S>
    bool serialize(S& s) {
        if (!s.u32(generation) || !s.u16(part) || !s.u16(parts) || parts == 0 || part >= parts) return false;
        size_t n = entries.size();
        if (!s.count(n, ROSTER_PART_MAX)) return false;
        entries.resize(n);
        for (RosterEntry& e : entries)
            if (!s.text(e.name, NAME_MAX_BYTES) || e.name.empty() || !detail::race(s, e.race) ||
                !detail::layer(s, e.layer))
                return false;
        return true;
    }
};

// A login on the sending process took the account's lease from `holder`, whose session of it
// (with an older lease serial than `serial`) is to be kicked.
struct Taken {
    static constexpr Type TYPE = Type::taken;
    static constexpr const char* SUBJECT = "talvor.diyar.oturum";
    uint64_t holder = 0;
    std::string account;
    uint64_t serial = 0;
    template <class S>
    bool serialize(S& s) {
        return detail::u64(s, holder) && holder != 0 && s.text(account, NAME_MAX_BYTES) && !account.empty() &&
               detail::u64(s, serial) && serial != 0;
    }
};

// The answer to `taken`: the process that held the account has stored what its kicked session
// left (or held nothing live), so the taker (`to`) may read the account afresh.
struct Released {
    static constexpr Type TYPE = Type::released;
    static constexpr const char* SUBJECT = "talvor.diyar.birakildi";
    uint64_t to = 0;
    std::string account;
    uint64_t serial = 0;
    template <class S>
    bool serialize(S& s) {
        return detail::u64(s, to) && to != 0 && s.text(account, NAME_MAX_BYTES) && !account.empty() &&
               detail::u64(s, serial) && serial != 0;
    }
};

// A process's load and where players reach it, every few seconds, for the realm's directory;
// `takes_logins` false (a stopping or draining process) takes it out of the answer at once.
struct Load {
    static constexpr Type TYPE = Type::load;
    static constexpr const char* SUBJECT = "talvor.diyar.yuk";
    std::string public_url;
    uint32_t in_world = 0;
    uint32_t connected = 0;
    bool takes_logins = false;
    template <class S>
    bool serialize(S& s) {
        uint8_t open = takes_logins ? 1 : 0;
        if (!s.text(public_url, URL_MAX_BYTES) || public_url.empty() || !s.u32(in_world) || !s.u32(connected) ||
            !s.u8(open) || open > 1)
            return false;
        takes_logins = open == 1;
        return true;
    }
};


// --- Parties across processes. A party lives in its leader's process; these go from one
// process to one other (`to`, never 0), and every other process ignores them.

// The address a member is sent to (a host:port or a ws:// URL) and the ticket's text.
constexpr size_t ADDRESS_MAX_BYTES = 512;
constexpr size_t TICKET_MAX_BYTES = 128;

// A leader (`inviter`, its connection on the sender) invites a player that the roster lists on
// process `to`, by the name as the leader typed it.
struct PartyInvite {
    static constexpr Type TYPE = Type::party_invite;
    static constexpr const char* SUBJECT = "talvor.diyar.davet";
    uint64_t to = 0;
    int32_t inviter = 2;
    std::string inviter_name;
    int32_t race = 0;
    std::string target;
    template <class S>
    bool serialize(S& s) {
        return detail::u64(s, to) && to != 0 && detail::peer(s, inviter) && detail::name(s, inviter_name) &&
               detail::race(s, race) && detail::name(s, target);
    }
};

enum class InviteOutcome : uint8_t { invited = 0, not_found = 1, in_party = 2, other_race = 3 };

// What became of an invitation on the invited player's process: `target` is the player's own
// name, or the name as typed when nobody has it.
struct InviteAnswer {
    static constexpr Type TYPE = Type::invite_answer;
    static constexpr const char* SUBJECT = "talvor.diyar.davet_yanit";
    uint64_t to = 0;
    int32_t inviter = 2;
    std::string inviter_name;
    InviteOutcome outcome = InviteOutcome::invited;
    std::string target;
    template <class S>
    bool serialize(S& s) {
        return detail::u64(s, to) && to != 0 && detail::peer(s, inviter) && detail::name(s, inviter_name) &&
               detail::code(s, outcome, 0, 3) && detail::name(s, target);
    }
};

// A player (`member`, its connection on the sender) accepts the invitation of `inviter`.
struct PartyAccept {
    static constexpr Type TYPE = Type::party_accept;
    static constexpr const char* SUBJECT = "talvor.diyar.kabul";
    uint64_t to = 0;
    int32_t inviter = 2;
    std::string inviter_name;
    int32_t member = 2;
    std::string account;
    int64_t character = 1;
    std::string member_name;
    int32_t race = 0;
    template <class S>
    bool serialize(S& s) {
        return detail::u64(s, to) && to != 0 && detail::peer(s, inviter) && detail::name(s, inviter_name) &&
               detail::peer(s, member) && detail::name(s, account) && detail::character(s, character) &&
               detail::name(s, member_name) && detail::race(s, race);
    }
};

enum class AcceptRefusal : uint8_t { no_invitation = 1, not_leader = 2, party_full = 3, layer_full = 4 };

// The leader's process refuses an acceptance, for the reason the accepting player is told.
struct AcceptRefused {
    static constexpr Type TYPE = Type::accept_refused;
    static constexpr const char* SUBJECT = "talvor.diyar.katilamaz";
    uint64_t to = 0;
    int32_t member = 2;
    int64_t character = 1;
    AcceptRefusal reason = AcceptRefusal::no_invitation;
    template <class S>
    bool serialize(S& s) {
        return detail::u64(s, to) && to != 0 && detail::peer(s, member) && detail::character(s, character) &&
               detail::code(s, reason, 1, 4);
    }
};

// The leader's process takes the member: where to connect, and the one-time ticket to enter with.
struct PartyTicket {
    static constexpr Type TYPE = Type::party_ticket;
    static constexpr const char* SUBJECT = "talvor.diyar.bilet";
    uint64_t to = 0;
    int32_t member = 2;
    int64_t character = 1;
    std::string address;
    std::string ticket;
    template <class S>
    bool serialize(S& s) {
        return detail::u64(s, to) && to != 0 && detail::peer(s, member) && detail::character(s, character) &&
               s.text(address, ADDRESS_MAX_BYTES) && !address.empty() && s.text(ticket, TICKET_MAX_BYTES) &&
               !ticket.empty();
    }
};

// A player declines the invitation of `inviter`, while it was still valid.
struct PartyDecline {
    static constexpr Type TYPE = Type::party_decline;
    static constexpr const char* SUBJECT = "talvor.diyar.ret";
    uint64_t to = 0;
    int32_t inviter = 2;
    std::string inviter_name;
    std::string member_name;
    template <class S>
    bool serialize(S& s) {
        return detail::u64(s, to) && to != 0 && detail::peer(s, inviter) && detail::name(s, inviter_name) &&
               detail::name(s, member_name);
    }
};

using Message = std::variant<Chat, Joined, Left, Roster, Taken, Load, PartyInvite, InviteAnswer, PartyAccept, AcceptRefused,
                             PartyTicket, PartyDecline, Released>;

struct Envelope {
    uint64_t sender = 0;
    Message message;
};

// The message's bytes, or nothing when a field is out of bounds (it would be refused on read).
template <class M>
std::optional<std::vector<uint8_t>> encode(uint64_t sender, const M& m) {
    std::vector<uint8_t> out = {'T', 'L', 'V', 'D', VERSION, static_cast<uint8_t>(M::TYPE)};
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(sender >> (8 * i)));
    wire::WireWriter w(out);
    M copy = m;
    if (!copy.serialize(w)) return std::nullopt;
    return out;
}

// The envelope that arrived on `subject`, or nothing when anything about it is wrong.
std::optional<Envelope> decode(std::string_view subject, std::span<const uint8_t> bytes);

// `url` with any password or token replaced by "***", for the log.
std::string redact_url(std::string_view url);

}  // namespace talvor::realm
