// Salted password records: PBKDF2-HMAC-SHA256 with a 32-byte key, hex-encoded.
//
// A password record is the JSON object {"salt": hex, "hash": hex, "iter": count}. The class has
// no state; every function may be called from anywhere on the server's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace talvor {

class PasswordHasher {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr int64_t ITERATIONS = 4096;
    static constexpr int SALT_BYTES = 16;
    static constexpr int KEY_BYTES = 32;
    // No record of this system counts higher; a stored count above this is damage (or a
    // hostile store) and would hold a thread for minutes per login.
    static constexpr int64_t MAX_ITERATIONS = 100000;

    // SALT_BYTES from the secure random source.
    static Bytes new_salt();

    // PBKDF2 (RFC 8018) with HMAC-SHA256 and a 32-byte key. The password is keyed by its UTF-8
    // bytes as given. A count of 1 or less computes exactly one HMAC.
    static Bytes derive(std::string_view password, const Bytes& salt, int64_t iterations = ITERATIONS);

    // A fresh record for the password: new salt, ITERATIONS.
    static nlohmann::json make_record(std::string_view password);

    // True only when the password derives to the record's hash under its salt and count. A
    // damaged record (salt or hash missing, empty, odd-length or not hex, hash not 32 bytes,
    // count above MAX_ITERATIONS) answers false without deriving.
    static bool verify(std::string_view password, const nlohmann::json& record);

    // Lower-case hex, and its inverse; decoding answers an empty vector for text that is not an
    // even number of hex digits.
    static std::string to_hex(const Bytes& bytes);
    static Bytes from_hex(std::string_view text);
};

}  // namespace talvor
