/*
 * Converts characters between stored JSON and CharacterRecord. Reading, writing and the set of
 * known keys all walk the one member list in fields(), so they cannot drift apart. Keys outside
 * that list travel in extra and are written back on save, so data this code does not know survives
 * a round trip.
 */
#include "server/character_record.h"

#include <cmath>
#include <set>
#include <string_view>
#include <type_traits>

namespace talvor {

using json = nlohmann::json;

// Clamps instead of overflowing and truncates fractions: 12.9 gives 12, an unsigned 2^63 gives
// INT64_MAX, and a non-number gives 0.
int64_t json_to_int(const json& v) {
    // Non-negative integers parse as unsigned, which is_number_integer also accepts.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return 0;
        // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast below never sees a value
        // outside int64_t, which would be undefined.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    return 0;
}

namespace {

// The member's type picks the overload; a value of the wrong type reads as 0 or an empty string
// instead of throwing.
void read_member(const json& v, int64_t& out) { out = json_to_int(v); }
void read_member(const json& v, double& out) { out = v.is_number() ? v.get<double>() : 0.0; }
void read_member(const json& v, std::string& out) { out = v.is_string() ? v.get<std::string>() : std::string(); }

const std::set<std::string, std::less<>>& typed_keys() {
    static const std::set<std::string, std::less<>> keys = [] {
        std::set<std::string, std::less<>> k;
        CharacterRecord r;
        CharacterRecord::fields(r, [&k](const char* key, auto&) { k.insert(key); });
        return k;
    }();
    return keys;
}

}  // namespace

json CharacterRecord::to_json() const {
    json::object_t out = extra;
    // Typed members are written after extra, so they win on a shared key.
    fields(*this, [&out](const char* key, const auto& member) { out[key] = member; });
    return json(std::move(out));
}

bool CharacterRecord::is_loadable(const json& record) {
    if (!record.is_object()) return false;
    auto name = record.find("name");
    auto account = record.find("account");
    return name != record.end() && name->is_string() && account != record.end() && account->is_string();
}

CharacterRecord CharacterRecord::from_json(const json& record) {
    CharacterRecord r;
    if (!record.is_object()) return r;
    // A missing key keeps the member's default, while a present key of the wrong type overwrites
    // it with zero or empty.
    fields(r, [&record](const char* key, auto& member) {
        auto it = record.find(key);
        if (it != record.end()) read_member(*it, member);
    });
    const auto& known = typed_keys();
    for (const auto& [key, value] : record.get_ref<const json::object_t&>())
        if (!known.count(key)) r.extra.emplace(key, value);
    return r;
}

}  // namespace talvor
