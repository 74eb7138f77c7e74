// The account database as a cache of a store that holds the whole realm: records come in when
// someone logs in and go once nobody uses them.
#include "server/account_database.h"

#include "engine/text/text.h"

namespace talvor {

using json = nlohmann::json;

void AccountDatabase::adopt_account(const std::string& key, json record, std::vector<json> characters) {
    // Returning before anything is touched keeps the held characters, names and counter as they
    // are too.
    if (_accounts.count(key)) return;
    _normalize_account(record);
    for (const json& c : characters) {
        if (!CharacterRecord::is_loadable(c)) continue;
        CharacterRecord r = CharacterRecord::from_json(c);
        const int64_t id = r.id;
        // A character already held wins over the store's copy, since it may carry a change not yet
        // handed over.
        if (_characters.count(id)) continue;
        _names[text::lower_key(r.name)] = id;
        _raise_counter_past(id);
        _characters.emplace(id, std::move(r));
    }
    _accounts[key] = std::move(record);
}

void AccountDatabase::adopt_character(json record) {
    if (!CharacterRecord::is_loadable(record)) return;
    CharacterRecord r = CharacterRecord::from_json(record);
    const int64_t id = r.id;
    // Id and owner are copied out because r is moved into the map before their last use.
    const std::string account = r.account;
    auto acc = _accounts.find(account);
    // Without a held owner nothing is taken in: _drop_account finds characters only through the
    // owner's list.
    if (acc == _accounts.end()) return;
    _names[text::lower_key(r.name)] = id;
    _raise_counter_past(id);
    _characters.insert_or_assign(id, std::move(r));
    json& ids = acc->second["characters"];
    // A missing list comes back from operator[] as null and becomes an empty array here.
    if (!ids.is_array()) ids = json::array();
    ids.push_back(id);
    // The mark also keeps _has_changes true, so the account can't be forgotten before its longer
    // list is handed over.
    _dirty_accounts.insert(account);
}

size_t AccountDatabase::forget_accounts_except(const std::unordered_set<std::string>& keep) {
    // Keys are gathered first, as _drop_account erases from the map this loop walks.
    std::vector<std::string> gone;
    for (const auto& [key, record] : _accounts)
        if (!keep.count(key) && !_has_changes(key)) gone.push_back(key);
    for (const std::string& key : gone) _drop_account(key);
    return gone.size();
}

bool AccountDatabase::forget_account(const std::string& key) {
    if (!_accounts.count(key) || _has_changes(key)) return false;
    _drop_account(key);
    return true;
}

size_t AccountDatabase::refresh_characters(const std::string& key, const std::vector<json>& characters) {
    size_t replaced = 0;
    for (const json& c : characters) {
        if (!CharacterRecord::is_loadable(c)) continue;
        CharacterRecord r = CharacterRecord::from_json(c);
        auto held = _characters.find(r.id);
        if (held == _characters.end() || held->second.account != key || r.account != key ||
            _dirty_characters.count(r.id))
            continue;
        held->second = std::move(r);
        ++replaced;
    }
    return replaced;
}

// An unmarked key must be held, or at() throws.
bool AccountDatabase::_has_changes(const std::string& key) const {
    if (_dirty_accounts.count(key)) return true;
    const json& record = _accounts.at(key);
    auto ids = record.find("characters");
    if (ids != record.end() && ids->is_array()) {
        for (const json& v : *ids)
            if (_dirty_characters.count(_to_int(v))) return true;
    }
    return false;
}

// The key must be held, and callers check _has_changes first, because no marks are cleared here.
void AccountDatabase::_drop_account(const std::string& key) {
    auto acc = _accounts.find(key);
    auto ids = acc->second.find("characters");
    if (ids != acc->second.end() && ids->is_array()) {
        for (const json& v : *ids) {
            const int64_t id = _to_int(v);
            auto c = _characters.find(id);
            if (c == _characters.end()) continue;
            auto n = _names.find(text::lower_key(c->second.name));
            // The name goes only if it still points at this character: when dropping 7, an entry
            // that now gives 9 stays.
            if (n != _names.end() && n->second == id) _names.erase(n);
            _characters.erase(c);
        }
    }
    // Erased last, since ids points into this record.
    _accounts.erase(acc);
}

}  // namespace talvor
