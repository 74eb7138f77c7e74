#include "server/account_database.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "engine/io/data_dir.h"
#include "engine/loop/clock.h"
#include "engine/text/text.h"
#include "server/password_hasher.h"
#include "shared/game_data.h"

namespace talvor {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// JSON numbers arrive as integers or reals; reals are truncated. Anything else counts as 0, as
// does a missing member. Out-of-range reals are clamped instead of overflowing.
int64_t to_int(const json& v) {
    // Non-negative integers parse as unsigned, which is_number_integer also accepts.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    return 0;
}

int64_t int_member(const json& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? 0 : to_int(*it);
}

std::string text_member(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Moves the maps into a document for the length of one dump and back again, so that writing
// the whole database does not copy every record.
class LentDocument {
public:
    LentDocument(json::object_t& accounts, json::object_t& characters, int64_t next_id)
        : _accounts(accounts), _characters(characters) {
        _doc["version"] = AccountDatabase::FORMAT_VERSION;
        _doc["next_char_id"] = next_id;
        _doc["accounts"] = json(std::move(accounts));
        _doc["characters"] = json(std::move(characters));
    }
    ~LentDocument() {
        _accounts = std::move(_doc["accounts"].get_ref<json::object_t&>());
        _characters = std::move(_doc["characters"].get_ref<json::object_t&>());
    }
    const json& doc() const { return _doc; }

private:
    json::object_t& _accounts;
    json::object_t& _characters;
    json _doc = json::object();
};

}  // namespace

// Integer members are turned back into integers; everything else stays as read.
void AccountDatabase::_normalize_character(json& record) {
    for (const char* key : {"id", "race", "class", "gender", "level", "xp"}) {
        auto it = record.find(key);
        if (it == record.end()) {
            record[key] = 0;
        } else if (!it->is_number_integer() || it->is_number_unsigned()) {
            *it = to_int(*it);
        }
    }
}

void AccountDatabase::_normalize_account(json& record) {
    json ids = json::array();
    auto it = record.find("characters");
    if (it != record.end() && it->is_array()) {
        for (const json& v : *it) ids.push_back(_to_int(v));
    }
    record["characters"] = std::move(ids);
}

// The name index and ownership checks read "name" and "account" as texts; a character record
// without them cannot be placed and is skipped by the loaders instead of being indexed wrongly.
bool AccountDatabase::_is_loadable_character(const json& record) {
    if (!record.is_object()) return false;
    auto name = record.find("name");
    auto account = record.find("account");
    return name != record.end() && name->is_string() && account != record.end() && account->is_string();
}

int64_t AccountDatabase::_to_int(const json& v) { return to_int(v); }

AccountDatabase::LogSink AccountDatabase::standard_log() { return LogSink::standard(); }

std::filesystem::path AccountDatabase::default_data_dir() { return io::user_data_dir() / "server_data"; }

AccountDatabase::AccountDatabase(Clock& clock, std::filesystem::path data_dir, LogSink log)
    : _clock(clock), _dir(std::move(data_dir)), _log(std::move(log)) {
    // Log lines name absolute paths, whatever the working folder later becomes.
    std::error_code ec;
    fs::path absolute = fs::absolute(_dir, ec);
    if (!ec) _dir = absolute;
    if (!_log.info) _log.info = [](const std::string&) {};
    if (!_log.error) _log.error = [](const std::string&) {};
}

std::string AccountDatabase::_now() const { return _clock.utc_datetime(); }

bool AccountDatabase::has_account(std::string_view username) const {
    return _accounts.count(text::lower_key(username)) != 0;
}

std::string AccountDatabase::display_username(std::string_view username) const {
    auto it = _accounts.find(text::lower_key(username));
    if (it == _accounts.end() || !it->second.is_object()) return std::string(username);
    auto name = it->second.find("username");
    if (name == it->second.end() || !name->is_string()) return std::string(username);
    return name->get<std::string>();
}

void AccountDatabase::create_account(std::string_view username, std::string_view password) {
    create_account_with_record(username, PasswordHasher::make_record(password));
}

void AccountDatabase::create_account_with_record(std::string_view username, nlohmann::json password_record) {
    std::string key = text::lower_key(username);
    _accounts[key] = new_account_record(username, std::move(password_record));
    _dirty_accounts.insert(key);
}

json AccountDatabase::new_account_record(std::string_view username, nlohmann::json password_record) const {
    json record = json::object();
    record["username"] = std::string(username);
    record["pw"] = std::move(password_record);
    record["created"] = _now();
    record["last_login"] = "";
    record["characters"] = json::array();
    return record;
}

bool AccountDatabase::verify_password(std::string_view username, std::string_view password) const {
    return check_password(password_record(username), password);
}

std::optional<nlohmann::json> AccountDatabase::password_record(std::string_view username) const {
    auto it = _accounts.find(text::lower_key(username));
    if (it == _accounts.end()) return std::nullopt;
    auto pw = it->second.find("pw");
    return pw == it->second.end() ? json() : *pw;
}

bool AccountDatabase::check_password(const std::optional<nlohmann::json>& record, std::string_view password) {
    if (!record) {
        // The same cost as a real check, so that timing does not tell which names exist.
        (void)PasswordHasher::derive(password, PasswordHasher::Bytes{0}, PasswordHasher::ITERATIONS);
        return false;
    }
    if (record->is_null()) return false;
    return PasswordHasher::verify(password, *record);
}

void AccountDatabase::touch_login(std::string_view username) {
    std::string key = text::lower_key(username);
    auto it = _accounts.find(key);
    if (it == _accounts.end()) return;
    it->second["last_login"] = _now();
    _dirty_accounts.insert(key);
}

bool AccountDatabase::is_name_taken(std::string_view name) const { return _names.count(text::lower_key(name)) != 0; }

int64_t AccountDatabase::character_count(std::string_view username) const {
    auto it = _accounts.find(text::lower_key(username));
    if (it == _accounts.end()) return 0;
    auto ids = it->second.find("characters");
    return ids != it->second.end() && ids->is_array() ? static_cast<int64_t>(ids->size()) : 0;
}

std::vector<CharacterSummary> AccountDatabase::list_characters(std::string_view username) const {
    std::vector<CharacterSummary> out;
    auto it = _accounts.find(text::lower_key(username));
    if (it == _accounts.end()) return out;
    auto ids = it->second.find("characters");
    if (ids == it->second.end() || !ids->is_array()) return out;
    for (const json& id : *ids) {
        auto c = _characters.find(std::to_string(_to_int(id)));
        if (c == _characters.end()) continue;
        const json& r = c->second;
        CharacterSummary s;
        s.id = int_member(r, "id");
        s.name = text_member(r, "name");
        s.race = int_member(r, "race");
        s.cls = int_member(r, "class");
        s.gender = int_member(r, "gender");
        s.level = int_member(r, "level");
        out.push_back(std::move(s));
    }
    return out;
}

int64_t AccountDatabase::create_character(std::string_view username, std::string_view name, int64_t race,
                                          int64_t cls, int64_t gender) {
    std::string account = text::lower_key(username);
    auto acc = _accounts.find(account);
    // A character nobody owns could never be listed, entered or deleted.
    if (acc == _accounts.end()) return 0;
    if (_next_char_id < 1 || _next_char_id >= INT64_MAX) {
        _log.error("[DB] Karakter numaraları tükendi; yeni karakter oluşturulamadı");
        return 0;
    }
    int64_t id = _next_char_id++;
    _meta_dirty = true;
    std::string id_text = std::to_string(id);
    _characters[id_text] = new_character_record(id, account, name, race, cls, gender);
    _names[text::lower_key(name)] = id;

    json& ids = acc->second["characters"];
    if (!ids.is_array()) ids = json::array();
    ids.push_back(id);
    _dirty_accounts.insert(account);
    _deleted_characters.erase(id_text);
    _dirty_characters.insert(id_text);
    return id;
}

json AccountDatabase::new_character_record(int64_t id, std::string_view account, std::string_view name, int64_t race,
                                           int64_t cls, int64_t gender) const {
    Vec3f spawn = GameData::spawn_point(race);
    json record = json::object();
    record["id"] = id;
    record["name"] = std::string(name);
    record["account"] = std::string(account);
    record["race"] = race;
    record["class"] = cls;
    record["gender"] = gender;
    record["level"] = 1;
    record["xp"] = 0;
    record["x"] = static_cast<double>(spawn.x);
    record["y"] = static_cast<double>(spawn.y);
    record["z"] = static_cast<double>(spawn.z);
    record["rot"] = 0.0;
    record["created"] = _now();
    record["last_seen"] = "";
    return record;
}

json AccountDatabase::get_owned_character(std::string_view username, int64_t id) const {
    auto it = _characters.find(std::to_string(id));
    if (it == _characters.end() || text_member(it->second, "account") != text::lower_key(username)) {
        return json::object();
    }
    return it->second;
}

bool AccountDatabase::delete_character(std::string_view username, int64_t id) {
    std::string id_text = std::to_string(id);
    auto it = _characters.find(id_text);
    std::string account = text::lower_key(username);
    if (it == _characters.end() || text_member(it->second, "account") != account) return false;

    // Only drop the index entry when it names this character: with two loaded records whose names
    // collide, the entry may belong to the other one.
    auto name = _names.find(text::lower_key(text_member(it->second, "name")));
    if (name != _names.end() && name->second == id) _names.erase(name);
    _characters.erase(it);

    auto acc = _accounts.find(account);
    if (acc != _accounts.end()) {
        auto ids = acc->second.find("characters");
        if (ids != acc->second.end() && ids->is_array()) {
            json kept = json::array();
            for (json& v : *ids) {
                if (_to_int(v) != id) kept.push_back(std::move(v));
            }
            *ids = std::move(kept);
        }
        _dirty_accounts.insert(account);
    }
    _dirty_characters.erase(id_text);
    _deleted_characters.insert(id_text);
    return true;
}

void AccountDatabase::save_character_state(int64_t id, Vec3f position, double yaw) {
    std::string id_text = std::to_string(id);
    auto it = _characters.find(id_text);
    if (it == _characters.end()) return;
    json& r = it->second;
    r["x"] = static_cast<double>(position.x);
    r["y"] = static_cast<double>(position.y);
    r["z"] = static_cast<double>(position.z);
    r["rot"] = yaw;
    r["last_seen"] = _now();
    _dirty_characters.insert(id_text);
}

int64_t AccountDatabase::account_count() const { return static_cast<int64_t>(_accounts.size()); }
int64_t AccountDatabase::total_characters() const { return static_cast<int64_t>(_characters.size()); }

bool AccountDatabase::is_dirty() const {
    return _meta_dirty || !_dirty_accounts.empty() || !_dirty_characters.empty() || !_deleted_characters.empty();
}

void AccountDatabase::mark_clean() {
    _dirty_accounts.clear();
    _dirty_characters.clear();
    _deleted_characters.clear();
    _meta_dirty = false;
}

std::string AccountDatabase::to_json() const {
    LentDocument lent(_accounts, _characters, _next_char_id);
    // Invalid UTF-8 cannot reach the records through the server's checks; should it appear, it
    // is replaced rather than aborting the whole write.
    return lent.doc().dump(1, '\t', false, json::error_handler_t::replace);
}

bool AccountDatabase::load_json(std::string_view text) {
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto accounts = doc.find("accounts");
    auto characters = doc.find("characters");
    // A document whose maps are not objects is refused as a whole: reading it record by record
    // would make up a database that was never stored.
    if (accounts == doc.end() || characters == doc.end() || !accounts->is_object() || !characters->is_object()) {
        return false;
    }

    json::object_t new_accounts;
    for (auto& [key, record] : accounts->get_ref<json::object_t&>()) {
        // A record that is not an object has nothing the server could use; it is skipped. An
        // account without a usable "pw" is kept: it simply never verifies.
        if (!record.is_object()) continue;
        _normalize_account(record);
        new_accounts[key] = std::move(record);
    }
    json::object_t new_characters;
    for (auto& [key, record] : characters->get_ref<json::object_t&>()) {
        if (!_is_loadable_character(record)) continue;
        _normalize_character(record);
        std::string id_text = std::to_string(record["id"].get<int64_t>());
        new_characters[id_text] = std::move(record);
    }
    auto next = doc.find("next_char_id");
    _next_char_id = next == doc.end() ? 1 : _to_int(*next);
    _check_loaded_counter();
    _accounts = std::move(new_accounts);
    _characters = std::move(new_characters);
    _rebuild_indexes();
    mark_clean();
    return true;
}

void AccountDatabase::_rebuild_indexes() {
    _names.clear();
    _names.reserve(_characters.size());
    static const std::string NO_NAME;
    for (const auto& [key, record] : _characters) {
        int64_t id = int_member(record, "id");
        auto name = record.find("name");
        _names[text::lower_key(name != record.end() && name->is_string() ? name->get_ref<const std::string&>() : NO_NAME)] =
            id;
        _raise_counter_past(id);
    }
}

void AccountDatabase::_raise_counter_past(int64_t id) {
    if (id >= _next_char_id) _next_char_id = id < INT64_MAX ? id + 1 : INT64_MAX;
}

void AccountDatabase::_check_loaded_counter() {
    if (_next_char_id >= 1) return;
    _log.error(fmt::format("[DB] Geçersiz karakter sayacı ({}) 1 olarak alındı", _next_char_id));
    _next_char_id = 1;
}

json AccountDatabase::account_record(std::string_view key) const {
    auto it = _accounts.find(std::string(key));
    return it == _accounts.end() ? json::object() : it->second;
}

json AccountDatabase::character_record(int64_t id) const {
    auto it = _characters.find(std::to_string(id));
    return it == _characters.end() ? json::object() : it->second;
}

}  // namespace talvor
