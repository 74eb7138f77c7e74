/*
 * Keeps a table keyed by the digest of each random text it hands out. An entry is issued, marked
 * used by redeem(), then erased by finish() with the key redeem() returned, or by expire() once
 * its hold lapses. The reservation counts check the time themselves, so entries not yet swept
 * don't distort them.
 */
#include "server/handoff_tickets.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace talvor {

std::string HandoffTickets::_digest(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

std::optional<std::string> HandoffTickets::issue(Ticket ticket, int64_t now_ms) {
    // Sweeping first keeps lapsed entries from counting towards MAX_OUTSTANDING.
    expire(now_ms);
    if (_tickets.size() >= MAX_OUTSTANDING) return std::nullopt;
    std::array<unsigned char, RANDOM_BYTES> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(TEXT_BYTES);
    for (unsigned char b : bytes) {
        // High nibble first: 0x3A becomes "3a", so 32 bytes give the 64 characters redeem()
        // requires.
        text += HEX[b >> 4];
        text += HEX[b & 0xF];
    }
    Entry e;
    e.ticket = std::move(ticket);
    e.valid_until_ms = now_ms + VALID_MS;
    e.held_until_ms = e.valid_until_ms;
    _tickets.insert_or_assign(_digest(text), std::move(e));
    return text;
}

std::optional<HandoffTickets::Redeemed> HandoffTickets::redeem(std::string_view text, int64_t now_ms) {
    if (text.size() != TEXT_BYTES) return std::nullopt;
    std::string key = _digest(text);
    auto it = _tickets.find(key);
    if (it == _tickets.end() || it->second.used) return std::nullopt;
    // Issued at 1000, a ticket still passes at 16000 and is erased at 16001.
    if (now_ms > it->second.valid_until_ms) {
        _tickets.erase(it);
        return std::nullopt;
    }
    // The entry stays, so a second showing fails while the reservation counts still include it.
    it->second.used = true;
    // The member's account is read before it enters: its places stay held meanwhile.
    it->second.held_until_ms = now_ms + VALID_MS;
    return Redeemed{std::move(key), it->second.ticket};
}

// An unknown key erases nothing, so finishing after expire() has dropped the entry is harmless.
void HandoffTickets::finish(const std::string& key) { _tickets.erase(key); }

int HandoffTickets::reserved_for_leader(int32_t leader, int64_t now_ms) const {
    int n = 0;
    for (const auto& [key, e] : _tickets)
        if (e.ticket.leader == leader && now_ms <= e.held_until_ms) ++n;
    return n;
}

int HandoffTickets::reserved_in_layer(int layer, int64_t now_ms) const {
    int n = 0;
    for (const auto& [key, e] : _tickets)
        if (e.ticket.layer == layer && now_ms <= e.held_until_ms) ++n;
    return n;
}

void HandoffTickets::expire(int64_t now_ms) {
    std::erase_if(_tickets, [now_ms](const auto& kv) { return now_ms > kv.second.held_until_ms; });
}

}  // namespace talvor
