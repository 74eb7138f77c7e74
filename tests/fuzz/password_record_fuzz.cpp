// Fuzz target for password records as they are read back from an account ("pw"): the first
// line is the password, the rest the record's JSON. Verifying must never crash, and a record
// that this system did not make must not cost more than a bounded derivation.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/password_hasher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t line = text.find('\n');
    const std::string_view password = line == std::string_view::npos ? std::string_view() : text.substr(0, line);
    if (line != std::string_view::npos) text.remove_prefix(line + 1);
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (record.is_discarded()) return 0;
    talvor::PasswordHasher::verify(password, record);
    return 0;
}
