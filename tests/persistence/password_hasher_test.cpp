/*
 * Checks password hashing from the raw derivation up to the stored record. Fixed vectors pin the
 * derived bytes, and some of them serve again as known hashes for handmade records, so
 * verification is tested independently of record creation. Freshly made records are checked for
 * shape, for differing salts and for surviving a trip through JSON text. Malformed records must be
 * answered with false, and malformed hex with an empty result.
 */
#include "server/password_hasher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace talvor {
namespace {

using json = nlohmann::json;
using Bytes = PasswordHasher::Bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Pinned with Python's hashlib.pbkdf2_hmac("sha256", password, salt, iterations, 32).
struct Vector {
    const char* password;
    const char* salt_hex;
    int64_t iterations;
    const char* key_hex;
};
// Later tests use rows 0 and 2 by index, as the keys for 1 and 4096 iterations, so new rows belong
// at the end.
const Vector VECTORS[] = {
    {"password", "73616c74", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
    {"password", "73616c74", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
    {"password", "73616c74", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
    {"çğıİöşü şifre", "000102030405060708090a0b0c0d0e0f", 4096,
     "ac451f2beb67c14a3d23a2827f91d2ac2fc4a428588b4a2f4db6c1fb22467d62"},
    {"ÇĞIİÖŞÜ", "74757a", 1, "b100801aee0cba81565f0097f9794eb3056347262daf1053e9fe7fb8c42947aa"},
    // The dummy derivation for a missing account: one zero byte of salt.
    {"x", "00", 4096, "6679e224cc551278db8b7bae587b572f27f1996b91db57b5fb4abcc3001706ce"},
};

// Covers non-ASCII passwords, which are hashed as the bytes they are written in, and the handling
// of a default or non-positive count.
TEST(PasswordHasher, DeriveMatchesIndependentVectors) {
    for (const Vector& v : VECTORS) {
        SCOPED_TRACE(std::string(v.password) + " / " + std::to_string(v.iterations));
        Bytes salt = PasswordHasher::from_hex(v.salt_hex);
        EXPECT_EQ(PasswordHasher::to_hex(PasswordHasher::derive(v.password, salt, v.iterations)), v.key_hex);
    }
    // The default count is 4096.
    EXPECT_EQ(PasswordHasher::to_hex(PasswordHasher::derive("password", bytes_of("salt"))), VECTORS[2].key_hex);
    // Counts below one compute the single first HMAC.
    for (int64_t n : {0, -1, -4096}) {
        // 0, -1 and -4096 must all give the key of row 0, the one for a single iteration.
        EXPECT_EQ(PasswordHasher::to_hex(PasswordHasher::derive("password", bytes_of("salt"), n)), VECTORS[0].key_hex);
    }
}

TEST(PasswordHasher, RecordsAreSaltedAndVerify) {
    const std::string pw = "Gizli_şifre_İı";
    json a = PasswordHasher::make_record(pw);
    json b = PasswordHasher::make_record(pw);
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a["iter"], 4096);
    ASSERT_TRUE(a["salt"].is_string());
    ASSERT_TRUE(a["hash"].is_string());
    // 16 salt bytes make 32 hex digits, and the 32-byte key makes 64.
    EXPECT_EQ(a["salt"].get<std::string>().size(), 32u);
    EXPECT_EQ(a["hash"].get<std::string>().size(), 64u);
    for (char c : a["salt"].get<std::string>() + a["hash"].get<std::string>()) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
    }
    // The password is the same both times, so only a fresh salt can make the records differ.
    EXPECT_NE(a["salt"], b["salt"]);
    EXPECT_NE(a["hash"], b["hash"]);

    EXPECT_TRUE(PasswordHasher::verify(pw, a));
    EXPECT_TRUE(PasswordHasher::verify(pw, b));
    // Only the case of letters differs, so this fails if passwords are ever folded as account
    // names are.
    EXPECT_FALSE(PasswordHasher::verify("Gizli_şifre_iı", a));
    EXPECT_FALSE(PasswordHasher::verify("", a));

    // As read back from a file, where the count may arrive as a real.
    json reread = json::parse(a.dump());
    reread["iter"] = 4096.0;
    EXPECT_TRUE(PasswordHasher::verify(pw, reread));
}

// Each row changes one thing about a record for "password", so a wrong answer points at one rule.
// The count is optional and falls back to 4096, while salt and hash must both be present and
// decode to usable bytes.
TEST(PasswordHasher, RecordCases) {
    const std::string one = VECTORS[0].key_hex;   // "password"/"salt", 1 iteration
    const std::string full = VECTORS[2].key_hex;  // 4096 iterations
    struct Case {
        const char* what;
        json record;
        bool verifies;
    };
    // Counts below one act as one, and 1.9 is cut to 1, so these rows match the one-iteration
    // hash. The length rows keep correct digits on purpose: 62 digits are 31 bytes and two extra
    // zeros make 33, so a comparison of just the common part would wrongly accept them.
    const Case cases[] = {
        {"no iter uses 4096", {{"salt", "73616c74"}, {"hash", full}}, true},
        {"no iter is not one HMAC", {{"salt", "73616c74"}, {"hash", one}}, false},
        {"iter 1", {{"salt", "73616c74"}, {"hash", one}, {"iter", 1}}, true},
        {"iter 0", {{"salt", "73616c74"}, {"hash", one}, {"iter", 0}}, true},
        {"iter negative", {{"salt", "73616c74"}, {"hash", one}, {"iter", -5}}, true},
        {"iter real truncated", {{"salt", "73616c74"}, {"hash", one}, {"iter", 1.9}}, true},
        {"upper-case hex decodes", {{"salt", "73616C74"}, {"hash", full}, {"iter", 4096}}, true},
        {"salt missing", {{"hash", full}, {"iter", 4096}}, false},
        {"salt empty", {{"salt", ""}, {"hash", full}, {"iter", 4096}}, false},
        {"salt odd length", {{"salt", "73616c7"}, {"hash", full}, {"iter", 4096}}, false},
        {"salt not hex", {{"salt", "73616cxy"}, {"hash", full}, {"iter", 4096}}, false},
        {"salt not text", {{"salt", 7361}, {"hash", full}, {"iter", 4096}}, false},
        {"hash missing", {{"salt", "73616c74"}, {"iter", 4096}}, false},
        {"hash empty", {{"salt", "73616c74"}, {"hash", ""}, {"iter", 4096}}, false},
        {"hash odd length", {{"salt", "73616c74"}, {"hash", full.substr(1)}, {"iter", 4096}}, false},
        {"hash 31 bytes", {{"salt", "73616c74"}, {"hash", full.substr(0, 62)}, {"iter", 4096}}, false},
        {"hash 33 bytes", {{"salt", "73616c74"}, {"hash", full + "00"}, {"iter", 4096}}, false},
        {"not an object", json::array({"73616c74", full}), false},
        {"null", json(), false},
        // Would hold the thread for minutes: refused without deriving.
        {"iter past the bound", {{"salt", "73616c74"}, {"hash", full}, {"iter", 2000000000}}, false},
        {"iter huge real", {{"salt", "73616c74"}, {"hash", full}, {"iter", 1e300}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PasswordHasher::verify("password", c.record), c.verifies) << c.what;
    }
    // A right record with the wrong password.
    EXPECT_FALSE(PasswordHasher::verify("passwort", json{{"salt", "73616c74"}, {"hash", full}, {"iter", 4096}}));
}

// An empty result is how from_hex reports bad input, so callers cannot tell it from decoded empty
// text.
TEST(PasswordHasher, HexRoundTripAndRefusals) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(PasswordHasher::from_hex(PasswordHasher::to_hex(all)), all);
    EXPECT_EQ(PasswordHasher::to_hex({0x00, 0xab, 0xff}), "00abff");
    // "0", "abc" and " 00" have an odd number of characters; "0g" and "0x00" have an even number
    // but contain a character that is no hex digit.
    for (const char* bad : {"0", "abc", "0g", " 00", "0x00"}) EXPECT_TRUE(PasswordHasher::from_hex(bad).empty()) << bad;
    EXPECT_EQ(PasswordHasher::new_salt().size(), 16u);
    // Two random 16-byte salts being equal by chance is too unlikely to make this check unsteady.
    EXPECT_NE(PasswordHasher::new_salt(), PasswordHasher::new_salt());
}

}  // namespace
}  // namespace talvor
