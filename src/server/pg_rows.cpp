/*
 * Turns JSON records into the column values of the account and character tables, and stored text
 * back into JSON. The key columns are taken from the same record that is stored whole, so a record
 * must be complete, its id included, before character_row() is called.
 */
#include "server/pg_rows.h"

#include <algorithm>
#include <unordered_set>

#include "engine/text/text.h"

namespace talvor::pg_rows {

using json = nlohmann::json;

std::string record_text(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace); }

AccountRow account_row(const std::string& key, const json& record) { return AccountRow{key, record_text(record)}; }

// A missing id or one that is not an integer, such as the string "5", gives 0.
int64_t character_id(const json& record) {
    auto it = record.find("id");
    return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

CharacterRow character_row(const json& record) {
    CharacterRow row;
    row.id = character_id(record);
    // value() falls back only when the member is missing; one that is present but not a string
    // throws.
    row.account = record.value("account", std::string());
    row.name_key = text::lower_key(record.value("name", std::string()));
    row.record = record_text(record);
    return row;
}

std::optional<json> parse_record(const std::string& text) {
    // The false turns exceptions off: bad text gives a discarded value, tested next.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

void add_missing_characters(json& account, const std::vector<int64_t>& row_ids) {
    // operator[] creates a missing member as null, which the next line turns into an empty array.
    // A list [3] with rows 5, 3 and 4 ends as [3,4,5].
    json& ids = account["characters"];
    if (!ids.is_array()) ids = json::array();
    std::unordered_set<int64_t> listed;
    for (const json& v : ids)
        if (v.is_number_integer()) listed.insert(v.get<int64_t>());
    std::vector<int64_t> missing;
    for (int64_t id : row_ids)
        if (!listed.count(id)) missing.push_back(id);
    std::sort(missing.begin(), missing.end());
    for (int64_t id : missing) ids.push_back(id);
}

}  // namespace talvor::pg_rows
