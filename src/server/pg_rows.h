// The one place where records and rows meet: what a record of the account database becomes
// in the PostgreSQL store's columns, and back. A record is kept whole as its JSON text, so
// every member it carries survives the trip; the key columns are taken from it here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvor::pg_rows {

struct AccountRow {
    std::string key;
    std::string record;
};

struct CharacterRow {
    int64_t id = 0;
    std::string account;
    std::string name_key;  // text::lower_key of the name
    std::string record;
};

AccountRow account_row(const std::string& key, const nlohmann::json& record);
CharacterRow character_row(const nlohmann::json& record);
// The record's text as stored; invalid UTF-8 is replaced rather than refused, as the other
// stores write it.
std::string record_text(const nlohmann::json& record);
// Nothing when the text is not a JSON object.
std::optional<nlohmann::json> parse_record(const std::string& text);
// A character's id as the record says it.
int64_t character_id(const nlohmann::json& record);
// The rows are the truth about which characters an account owns: ids of rows that its list
// lacks (a creation stored, the account's own update not yet) are appended in id order.
void add_missing_characters(nlohmann::json& account, const std::vector<int64_t>& row_ids);

}  // namespace talvor::pg_rows
