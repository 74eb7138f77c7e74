/*
 * Both checks parse the text first, and text that fails to parse counts as not local. The parsed
 * address is then tested by number against the ranges of its family.
 */
#include "engine/net/address_scope.h"

#include <boost/asio/ip/address.hpp>
#include <string>

namespace talvor {

namespace {

namespace ip = boost::asio::ip;

bool parse(std::string_view text, ip::address& out) {
    boost::system::error_code ec;
    out = ip::make_address(std::string(text), ec);
    if (ec) return false;
    if (out.is_v6() && out.to_v6().is_v4_mapped()) out = ip::make_address_v4(ip::v4_mapped, out.to_v6());
    return true;
}

bool local_v4(const ip::address_v4& a) {
    const uint32_t v = a.to_uint();
    auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000u, 8)       // 127.0.0.0/8
           || in(0x0A000000u, 8)    // 10.0.0.0/8
           || in(0xAC100000u, 12)   // 172.16.0.0/12
           || in(0xC0A80000u, 16)   // 192.168.0.0/16
           || in(0xA9FE0000u, 16);  // 169.254.0.0/16, link-local
}

bool local_v6(const ip::address_v6& a) {
    if (a.is_loopback() || a.is_link_local()) return true;
    // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match.
    return (a.to_bytes()[0] & 0xFE) == 0xFC;  // fc00::/7, unique-local
}

}  // namespace

bool is_local_address(std::string_view address) {
    ip::address a;
    if (!parse(address, a)) return false;
    return a.is_v4() ? local_v4(a.to_v4()) : local_v6(a.to_v6());
}

bool is_loopback_address(std::string_view address) {
    ip::address a;
    return parse(address, a) && a.is_loopback();
}

}  // namespace talvor
