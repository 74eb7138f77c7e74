/*
 * Checks which address strings count as local and which as loopback, from one table run through
 * both predicates. Loopback rows are local too, and text that is not a complete numeric address is
 * neither.
 */
#include <gtest/gtest.h>

#include "engine/net/address_scope.h"

namespace talvor {
namespace {

TEST(AddressScope, LoopbackAndPrivateRangesAreLocalTheRestIsNot) {
    struct Case {
        const char* address;
        bool local;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},      {"127.255.0.9", true, true},    {"::1", true, true},
        {"::ffff:127.0.0.1", true, true}, {"10.0.0.1", true, false},   {"10.255.255.255", true, false},
        {"172.16.0.1", true, false},    {"172.31.255.254", true, false}, {"172.15.255.255", false, false},
        {"172.32.0.1", false, false},   {"192.168.1.20", true, false},  {"192.169.0.1", false, false},
        {"169.254.3.4", true, false},   {"fd12:3456::1", true, false},  {"fe80::1", true, false},
        {"::ffff:192.168.0.5", true, false}, {"203.0.113.5", false, false}, {"100.64.0.1", false, false},
        {"8.8.8.8", false, false},      {"2001:db8::1", false, false},  {"::ffff:203.0.113.5", false, false},
        {"", false, false},             {"localhost", false, false},   {"10.0.0", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_local_address(c.address), c.local) << c.address;
        EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
    }
}

}  // namespace
}  // namespace talvor
