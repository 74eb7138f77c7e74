/*
 * Derives password keys with PBKDF2 over HMAC-SHA256 and keeps them as JSON records of hex salt,
 * hex hash and iteration count. make_record draws a new salt for each record; verify repeats the
 * derivation with the record's own salt and count and compares the results. Because the count
 * travels with the record, ITERATIONS can change while such records still verify.
 */
#include "server/password_hasher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

namespace talvor {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives an empty string for a non-object, a missing key or a non-string, so get cannot throw.
// verify then ends up with empty bytes and refuses the record.
std::string text_member(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}
}  // namespace

PasswordHasher::Bytes PasswordHasher::new_salt() {
    Bytes salt(SALT_BYTES);
    // The random source failing is not expected on a working system; the salt then stays zero.
    if (RAND_bytes(salt.data(), SALT_BYTES) != 1) salt.assign(SALT_BYTES, 0);
    return salt;
}

PasswordHasher::Bytes PasswordHasher::derive(std::string_view password, const Bytes& salt, int64_t iterations) {
    // OpenSSL takes an int count; counts below 1 mean the single first HMAC.
    int count = iterations < 1 ? 1 : iterations > INT32_MAX ? INT32_MAX : static_cast<int>(iterations);
    Bytes key(KEY_BYTES);
    static const unsigned char EMPTY = 0;
    // An empty vector may return a null data pointer, so a zero-length salt gets a real address
    // instead.
    const unsigned char* salt_ptr = salt.empty() ? &EMPTY : salt.data();
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt_ptr,
                          static_cast<int>(salt.size()), count, EVP_sha256(), KEY_BYTES, key.data()) != 1) {
        key.assign(KEY_BYTES, 0);
    }
    return key;
}

nlohmann::json PasswordHasher::make_record(std::string_view password) {
    Bytes salt = new_salt();
    Bytes hash = derive(password, salt, ITERATIONS);
    return nlohmann::json{{"salt", to_hex(salt)}, {"hash", to_hex(hash)}, {"iter", ITERATIONS}};
}

bool PasswordHasher::verify(std::string_view password, const nlohmann::json& record) {
    Bytes salt = from_hex(text_member(record, "salt"));
    Bytes hash = from_hex(text_member(record, "hash"));
    // A hash of any other length can never match, so it is refused before paying for a derivation.
    if (salt.empty() || hash.size() != static_cast<size_t>(KEY_BYTES)) return false;

    // Stands for records without "iter"; changing the constant would change how those are checked.
    int64_t iterations = ITERATIONS;
    auto it = record.find("iter");
    if (it != record.end()) {
        if (it->is_number_integer()) {
            iterations = it->get<int64_t>();
        } else if (it->is_number_float()) {
            // 9.2e18 lies just below 2^63, about 9.223e18, so the cast always fits; only NaN
            // differs from itself.
            double d = it->get<double>();
            // Truncates; values beyond the integer range are clamped instead of overflowing.
            iterations = d != d ? 1 : d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
        } else {
            iterations = 1;
        }
    }
    // Bounds the work one record can demand, so it must come before derive.
    if (iterations > MAX_ITERATIONS) return false;
    Bytes key = derive(password, salt, iterations);
    // Takes the same time wherever the first difference lies. The length check above guarantees
    // KEY_BYTES on both sides.
    return CRYPTO_memcmp(key.data(), hash.data(), KEY_BYTES) == 0;
}

std::string PasswordHasher::to_hex(const Bytes& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

// An odd length or one bad character voids the whole text, and the result looks the same as for
// empty input. "2f" gives 2 * 16 + 15 = 47.
PasswordHasher::Bytes PasswordHasher::from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return {};
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace talvor
