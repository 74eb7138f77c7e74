// A character as the record stores keep it: typed members, each with its JSON key named once in
// `fields`, so that a new member is one line there and one member here. Members of a stored
// record that this build does not know stay in `extra` and are written back as read.
//
// Lives on whichever thread holds it: a plain value, copied into change sets for the stores.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace talvor {

struct CharacterRecord {
    int64_t id = 0;
    std::string name;
    std::string account;  // the owner's account key (lower-cased user name)
    int64_t race = 0;
    int64_t cls = 0;
    int64_t gender = 0;
    int64_t level = 0;
    int64_t xp = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double rot = 0.0;
    std::string created;
    std::string last_seen;
    nlohmann::json::object_t extra;

    // Calls visit(key, member) for every typed member; the one place that names the keys.
    template <class Record, class Visit>
    static void fields(Record& r, Visit&& visit) {
        visit("id", r.id);
        visit("name", r.name);
        visit("account", r.account);
        visit("race", r.race);
        visit("class", r.cls);
        visit("gender", r.gender);
        visit("level", r.level);
        visit("xp", r.xp);
        visit("x", r.x);
        visit("y", r.y);
        visit("z", r.z);
        visit("rot", r.rot);
        visit("created", r.created);
        visit("last_seen", r.last_seen);
    }

    // The record in its stored form.
    nlohmann::json to_json() const;
    // Whether a record read from JSON has what the name index and ownership checks need: an
    // object with "name" and "account" as texts.
    static bool is_loadable(const nlohmann::json& record);
    // Reads a loadable record: integers from any JSON number (reals truncated, out of range
    // clamped), reals from any number, texts from texts; a missing or mistyped member reads as
    // 0 or "".
    static CharacterRecord from_json(const nlohmann::json& record);

    bool operator==(const CharacterRecord&) const = default;
};

// A JSON number as an integer (reals truncated, out-of-range clamped); anything else is 0.
int64_t json_to_int(const nlohmann::json& value);

}  // namespace talvor
