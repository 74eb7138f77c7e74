// Whether a peer's address lies on this machine or a private network (loopback, the private
// IPv4 ranges, link-local, IPv6 unique-local), as opposed to the public internet. Used where
// something may be allowed only to nearby peers (plain logins, the admin endpoint).
#pragma once

#include <string_view>

namespace talvor {

// "127.0.0.1", "10.1.2.3", "::1", "fd00::5", "::ffff:192.168.1.2" are local; "203.0.113.5",
// "2001:db8::1" and text that is no address are not.
bool is_local_address(std::string_view address);
// Loopback only: 127.0.0.0/8, ::1 and ::ffff:127.x.
bool is_loopback_address(std::string_view address);

}  // namespace talvor
