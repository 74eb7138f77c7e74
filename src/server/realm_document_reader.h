// Reads a whole-database document ({"accounts": {key: record}, "characters": {id: record},
// "next_char_id": n, ...}) record by record, handing each record on as soon as it is complete,
// so that a document of any size is read in the memory of one record. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talvor {

struct RealmDocumentVisitor {
    // Each member of "accounts" and "characters" as it stands in the document (any JSON value);
    // false stops the reading.
    std::function<bool(std::string key, nlohmann::json record)> account;
    std::function<bool(std::string key, nlohmann::json record)> character;
};

struct RealmDocumentRead {
    // The text was one JSON object; the visitor may have seen records even when it was not.
    bool parsed = false;
    // Both "accounts" and "characters" were objects (what makes the text a document).
    bool has_maps = false;
    bool stopped = false;  // a visitor returned false
    std::optional<nlohmann::json> next_char_id;
};

RealmDocumentRead read_realm_document(std::istream& in, const RealmDocumentVisitor& visitor);

}  // namespace talvor
