/*
 * Decodes envelopes from the bus and masks credentials in server URLs for the log. decode verifies
 * the header, picks the message struct by the type byte and leaves the fields to read_as, which
 * runs that struct's own serialize as a reader. Any fault in an envelope gives an empty result.
 */
#include "server/realm_messages.h"

#include <cstring>

namespace talvor::realm {

namespace {

template <class M>
std::optional<Envelope> read_as(std::string_view subject, uint64_t sender, std::span<const uint8_t> fields) {
    if (subject != M::SUBJECT) return std::nullopt;
    wire::WireReader r(fields);
    M m;
    if (!m.serialize(r) || !r.at_end()) return std::nullopt;
    return Envelope{sender, std::move(m)};
}

}  // namespace

std::optional<Envelope> decode(std::string_view subject, std::span<const uint8_t> bytes) {
    // 4 bytes of magic, 1 of version, 1 of type and 8 of sender. The size is tested first, so the
    // indexing below stays in range.
    constexpr size_t HEADER = 14;
    if (bytes.size() < HEADER || std::memcmp(bytes.data(), "TLVD", 4) != 0 || bytes[4] != VERSION) return std::nullopt;
    uint64_t sender = 0;
    // Lowest byte first, as encode writes it: the hex bytes 34 12 and six zeros give 0x1234.
    for (int i = 0; i < 8; ++i) sender |= static_cast<uint64_t>(bytes[6 + i]) << (8 * i);
    const std::span<const uint8_t> fields = bytes.subspan(HEADER);
    switch (static_cast<Type>(bytes[5])) {
        case Type::chat: return read_as<Chat>(subject, sender, fields);
        case Type::joined: return read_as<Joined>(subject, sender, fields);
        case Type::left: return read_as<Left>(subject, sender, fields);
        case Type::roster: return read_as<Roster>(subject, sender, fields);
        case Type::taken: return read_as<Taken>(subject, sender, fields);
        case Type::released: return read_as<Released>(subject, sender, fields);
        case Type::load: return read_as<Load>(subject, sender, fields);
        case Type::party_invite: return read_as<PartyInvite>(subject, sender, fields);
        case Type::invite_answer: return read_as<InviteAnswer>(subject, sender, fields);
        case Type::party_accept: return read_as<PartyAccept>(subject, sender, fields);
        case Type::accept_refused: return read_as<AcceptRefused>(subject, sender, fields);
        case Type::party_ticket: return read_as<PartyTicket>(subject, sender, fields);
        case Type::party_decline: return read_as<PartyDecline>(subject, sender, fields);
    }
    // A type byte without an enumerator, such as 0 or 14, matches no case and ends here.
    return std::nullopt;
}

std::string redact_url(std::string_view url) {
    // Each server of a comma-separated list on its own: scheme://[user[:password]@]host...
    std::string out;
    size_t start = 0;
    // The <= lets an empty last piece through, so "a," keeps its comma.
    while (start <= url.size()) {
        size_t end = url.find(',', start);
        if (end == std::string_view::npos) end = url.size();
        std::string_view one = url.substr(start, end - start);
        const size_t scheme = one.find("://");
        const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
        // The last '@' is taken, so a password that contains one is masked whole.
        const size_t at = one.rfind('@');
        if (!out.empty() || start > 0) out += ',';
        if (at == std::string_view::npos || at < authority) {
            out += one;
        } else {
            const std::string_view user_info = one.substr(authority, at - authority);
            // For the user info "u:p" colon is 1 and the result is "u:***"; a lone "t" has no
            // colon and becomes "***".
            const size_t colon = user_info.find(':');
            out += one.substr(0, authority);
            // A lone user-info part is a token: hidden as a password is.
            out += colon == std::string_view::npos ? std::string("***") : std::string(user_info.substr(0, colon)) + ":***";
            out += one.substr(at);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace talvor::realm
