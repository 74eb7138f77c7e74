/*
 * Keeps accounts and characters in memory and records which of them have changed since the last
 * save. Accounts stay JSON objects under a lower-cased user name, characters are typed records
 * under their id, and a name index maps each lower-cased character name to an id. Each change
 * marks its record dirty or deleted; take_changes() hands those records out and clears the marks,
 * while to_json() writes the whole state as one document. load_json() and adopt() replace the
 * contents and leave nothing dirty. The name index and the id counter are derived again after a
 * load, so they agree with the loaded characters.
 */
#include "server/account_database.h"

#include <fmt/format.h>

#include <algorithm>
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

// Moves the accounts into a document for the length of one dump and back again, so that writing
// the whole database does not copy every account.
class LentDocument {
public:
    // From here until the destructor the caller's account map is empty, so nothing may read it in
    // between.
    LentDocument(json::object_t& accounts, json::object_t characters, int64_t next_id) : _accounts(accounts) {
        _doc["version"] = AccountDatabase::FORMAT_VERSION;
        _doc["next_char_id"] = next_id;
        _doc["accounts"] = json(std::move(accounts));
        _doc["characters"] = json(std::move(characters));
    }
    // Giving the map back in the destructor also covers a dump that throws; the accounts would
    // otherwise be lost with the document.
    ~LentDocument() { _accounts = std::move(_doc["accounts"].get_ref<json::object_t&>()); }
    const json& doc() const { return _doc; }

private:
    json::object_t& _accounts;
    json _doc = json::object();
};

}  // namespace

// Leaves "characters" an array of integers whatever was stored: a missing or non-array value
// becomes an empty list, and each entry goes through _to_int().
void AccountDatabase::_normalize_account(json& record) {
    json ids = json::array();
    auto it = record.find("characters");
    if (it != record.end() && it->is_array()) {
        for (const json& v : *it) ids.push_back(_to_int(v));
    }
    record["characters"] = std::move(ids);
}

int64_t AccountDatabase::_to_int(const json& v) { return json_to_int(v); }

void AccountDatabase::_put_loaded_character(const json& record) {
    CharacterRecord r = CharacterRecord::from_json(record);
    // The id is copied first because r is moved from in the next statement.
    const int64_t id = r.id;
    _characters.insert_or_assign(id, std::move(r));
}

AccountDatabase::LogSink AccountDatabase::standard_log() { return LogSink::standard(); }

std::filesystem::path AccountDatabase::default_data_dir() { return io::user_data_dir() / "server_data"; }

AccountDatabase::AccountDatabase(Clock& clock, std::filesystem::path data_dir, LogSink log)
    : _clock(clock), _dir(std::move(data_dir)), _log(std::move(log)) {
    // Log lines name absolute paths, whatever the working folder later becomes.
    std::error_code ec;
    fs::path absolute = fs::absolute(_dir, ec);
    if (!ec) _dir = absolute;
    // Empty sinks get a function that does nothing, so the rest of the class can log without
    // checking.
    if (!_log.info) _log.info = [](const std::string&) {};
    if (!_log.error) _log.error = [](const std::string&) {};
}

// The text is formatted once per second of the clock and reused. A later call may overwrite it, so
// callers copy the result instead of keeping the reference.
const std::string& AccountDatabase::_now() const {
    const std::time_t second = _clock.utc_seconds();
    if (second != _now_second || _now_text.empty()) {
        _now_text = format_utc_datetime(second);
        _now_second = second;
    }
    return _now_text;
}

bool AccountDatabase::has_account(std::string_view username) const {
    return _accounts.count(text::lower_key(username)) != 0;
}

// Falls back to the spelling it was given when the account is unknown or stores no usable name.
std::string AccountDatabase::display_username(std::string_view username) const {
    auto it = _accounts.find(text::lower_key(username));
    if (it == _accounts.end() || !it->second.is_object()) return std::string(username);
    auto name = it->second.find("username");
    if (name == it->second.end() || !name->is_string()) return std::string(username);
    return name->get<std::string>();
}

// The password is hashed inside this call; create_account_with_record() takes a finished record,
// so the hashing can be done beforehand.
void AccountDatabase::create_account(std::string_view username, std::string_view password) {
    create_account_with_record(username, PasswordHasher::make_record(password));
}

// A record already under the same key is replaced together with its character list, so
// has_account() has to be asked first.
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

// Lookup and check are separate steps: password_record() returns a copy and check_password() is
// static, so the costly part needs no access to the database.
bool AccountDatabase::verify_password(std::string_view username, std::string_view password) const {
    return check_password(password_record(username), password);
}

// Three answers: nullopt for an unknown account, a JSON null for an account without "pw",
// otherwise a copy of the stored value. check_password() treats each differently.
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

// Counts the ids in the account's list without looking them up. list_characters() leaves out ids
// that have no record, so its result can be shorter.
int64_t AccountDatabase::character_count(std::string_view username) const {
    auto it = _accounts.find(text::lower_key(username));
    if (it == _accounts.end()) return 0;
    auto ids = it->second.find("characters");
    return ids != it->second.end() && ids->is_array() ? static_cast<int64_t>(ids->size()) : 0;
}

// The result follows the order of the account's list, to which create_character() appends, so
// newer characters come last.
std::vector<CharacterSummary> AccountDatabase::list_characters(std::string_view username) const {
    std::vector<CharacterSummary> out;
    auto it = _accounts.find(text::lower_key(username));
    if (it == _accounts.end()) return out;
    auto ids = it->second.find("characters");
    if (ids == it->second.end() || !ids->is_array()) return out;
    for (const json& id : *ids) {
        auto c = _characters.find(_to_int(id));
        if (c == _characters.end()) continue;
        const CharacterRecord& r = c->second;
        CharacterSummary s;
        s.id = r.id;
        s.name = r.name;
        s.race = r.race;
        s.cls = r.cls;
        s.gender = r.gender;
        s.level = r.level;
        out.push_back(std::move(s));
    }
    return out;
}

// Returns the new id, or 0 on failure; real ids start at 1. Whether the name is free is not
// checked here: the index entry is simply pointed at the new id, so is_name_taken() comes first.
int64_t AccountDatabase::create_character(std::string_view username, std::string_view name, int64_t race,
                                          int64_t cls, int64_t gender) {
    std::string account = text::lower_key(username);
    auto acc = _accounts.find(account);
    // A character nobody owns could never be listed, entered or deleted.
    if (acc == _accounts.end()) return 0;
    // INT64_MAX is never given out, because the increment below would overflow. The last usable id
    // is INT64_MAX − 1.
    if (_next_char_id < 1 || _next_char_id >= INT64_MAX) {
        _log.error("[DB] Karakter numaraları tükendi; yeni karakter oluşturulamadı");
        return 0;
    }
    int64_t id = _next_char_id++;
    // The counter must be stored too: if the newest character is deleted, the remaining records no
    // longer show that its id was used.
    _meta_dirty = true;
    _characters.insert_or_assign(id, _new_character(id, account, name, race, cls, gender));
    _names[text::lower_key(name)] = id;

    // operator[] adds a null when the key is missing, and the check that follows turns it into an
    // array.
    json& ids = acc->second["characters"];
    if (!ids.is_array()) ids = json::array();
    ids.push_back(id);
    _dirty_accounts.insert(account);
    // An id must not be in both sets, or one batch of changes would save and delete the same
    // character.
    _deleted_characters.erase(id);
    _dirty_characters.insert(id);
    return id;
}

json AccountDatabase::new_character_record(int64_t id, std::string_view account, std::string_view name, int64_t race,
                                           int64_t cls, int64_t gender) const {
    return _new_character(id, account, name, race, cls, gender).to_json();
}

// Builds the record without storing it: level 1, no experience, standing at the spawn point of its
// race. The account is expected in lower case, since ownership checks compare it with a
// lower-cased name.
CharacterRecord AccountDatabase::_new_character(int64_t id, std::string_view account, std::string_view name,
                                                int64_t race, int64_t cls, int64_t gender) const {
    const Vec3f spawn = GameData::spawn_point(race);
    CharacterRecord record;
    record.id = id;
    record.name = std::string(name);
    record.account = std::string(account);
    record.race = race;
    record.cls = cls;
    record.gender = gender;
    record.level = 1;
    record.xp = 0;
    record.x = static_cast<double>(spawn.x);
    record.y = static_cast<double>(spawn.y);
    record.z = static_cast<double>(spawn.z);
    record.rot = 0.0;
    record.created = _now();
    return record;
}

// Gives an empty object where owned_character() gives nullopt.
json AccountDatabase::get_owned_character(std::string_view username, int64_t id) const {
    auto record = owned_character(username, id);
    return record ? record->to_json() : json::object();
}

// An unknown id and another account's character give the same answer, so a caller cannot tell them
// apart. The record is a copy; changing it does not change the database.
std::optional<CharacterRecord> AccountDatabase::owned_character(std::string_view username, int64_t id) const {
    auto it = _characters.find(id);
    if (it == _characters.end() || it->second.account != text::lower_key(username)) return std::nullopt;
    return it->second;
}

// Deletes only for the owner, and returns false with nothing changed otherwise. The name index is
// handled first because it needs the name from the record that is then erased.
bool AccountDatabase::delete_character(std::string_view username, int64_t id) {
    auto it = _characters.find(id);
    std::string account = text::lower_key(username);
    if (it == _characters.end() || it->second.account != account) return false;

    // Only drop the index entry when it names this character: with two loaded records whose names
    // collide, the entry may belong to the other one.
    auto name = _names.find(text::lower_key(it->second.name));
    if (name != _names.end() && name->second == id) _names.erase(name);
    _characters.erase(it);

    auto acc = _accounts.find(account);
    if (acc != _accounts.end()) {
        auto ids = acc->second.find("characters");
        if (ids != acc->second.end() && ids->is_array()) {
            // The list is rebuilt without the id, which also removes duplicates of it and keeps
            // the order of the rest.
            json kept = json::array();
            for (json& v : *ids) {
                if (_to_int(v) != id) kept.push_back(std::move(v));
            }
            *ids = std::move(kept);
        }
        _dirty_accounts.insert(account);
    }
    // A pending save is dropped in favour of the deletion, the reverse of what create_character()
    // does.
    _dirty_characters.erase(id);
    _deleted_characters.insert(id);
    return true;
}

// An id without a record is ignored, so a late save cannot bring a deleted character back.
void AccountDatabase::save_character_state(int64_t id, Vec3f position, double yaw) {
    auto it = _characters.find(id);
    if (it == _characters.end()) return;
    CharacterRecord& r = it->second;
    r.x = static_cast<double>(position.x);
    r.y = static_cast<double>(position.y);
    r.z = static_cast<double>(position.z);
    r.rot = yaw;
    r.last_seen = _now();
    _dirty_characters.insert(id);
}

int64_t AccountDatabase::account_count() const { return static_cast<int64_t>(_accounts.size()); }
int64_t AccountDatabase::total_characters() const { return static_cast<int64_t>(_characters.size()); }

// The counter has a flag of its own because it belongs to no single record.
bool AccountDatabase::is_dirty() const {
    return _meta_dirty || !_dirty_accounts.empty() || !_dirty_characters.empty() || !_deleted_characters.empty();
}

void AccountDatabase::mark_clean() {
    _dirty_accounts.clear();
    _dirty_characters.clear();
    _deleted_characters.clear();
    _meta_dirty = false;
}

// Copies the changed records and then clears the marks. From then on the result is the only note
// of what still has to be written, so a caller whose write fails must keep it.
RecordChanges AccountDatabase::take_changes() {
    RecordChanges changes;
    changes.characters.reserve(_dirty_characters.size());
    for (int64_t id : _dirty_characters) {
        auto it = _characters.find(id);
        // A dirty id without a record is passed over.
        if (it != _characters.end()) changes.characters.push_back(it->second);
    }
    changes.deleted_characters.assign(_deleted_characters.begin(), _deleted_characters.end());
    changes.accounts.reserve(_dirty_accounts.size());
    for (const std::string& key : _dirty_accounts) {
        auto it = _accounts.find(key);
        if (it != _accounts.end()) changes.accounts.emplace_back(key, it->second);
    }
    changes.next_char_id = _next_char_id;
    // next_char_id is filled in each time; this flag tells whether it has changed since the last
    // save. It is read before mark_clean() resets it.
    changes.counter_changed = _meta_dirty;
    mark_clean();
    return changes;
}

// A full copy for writing everything, with the counter marked as changed. Unlike take_changes() it
// leaves the dirty marks alone.
RecordChanges AccountDatabase::all_records() const {
    RecordChanges changes;
    changes.characters.reserve(_characters.size());
    for (const auto& [id, record] : _characters) changes.characters.push_back(record);
    changes.accounts.reserve(_accounts.size());
    for (const auto& [key, record] : _accounts) changes.accounts.emplace_back(key, record);
    changes.next_char_id = _next_char_id;
    changes.counter_changed = true;
    return changes;
}

// The ids come out as text and are sorted as text, so "10" stands before "2".
std::set<std::string> AccountDatabase::dirty_characters() const {
    std::set<std::string> out;
    for (int64_t id : _dirty_characters) out.insert(std::to_string(id));
    return out;
}

std::set<std::string> AccountDatabase::deleted_characters() const {
    std::set<std::string> out;
    for (int64_t id : _deleted_characters) out.insert(std::to_string(id));
    return out;
}

std::string AccountDatabase::to_json() const {
    json::object_t characters;
    for (const auto& [id, record] : _characters) characters.emplace(std::to_string(id), record.to_json());
    // Characters are converted into a fresh map, while the accounts are moved out and come back
    // when lent is destroyed at return. The account map is therefore changed for a moment even in
    // this const method, so no other thread may use it meanwhile.
    LentDocument lent(_accounts, std::move(characters), _next_char_id);
    // Invalid UTF-8 cannot reach the records through the server's checks; should it appear, it
    // is replaced rather than aborting the whole write.
    return lent.doc().dump(1, '\t', false, json::error_handler_t::replace);
}

bool AccountDatabase::load_json(std::string_view text) {
    // With exceptions turned off, a syntax error yields a discarded value. Each refusal comes
    // before the first member is changed, so a false result leaves the current contents as they
    // were.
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
    auto next = doc.find("next_char_id");
    // A missing counter starts at 1 and one below 1 is lifted to 1. _rebuild_indexes() then raises
    // it past the highest id: a stored 5 with a character 9 becomes 10.
    _next_char_id = next == doc.end() ? 1 : _to_int(*next);
    _check_loaded_counter();
    _accounts = std::move(new_accounts);
    _characters.clear();
    // In the order of the document's keys, so that of two records with one id the later wins.
    for (const auto& [key, record] : characters->get_ref<const json::object_t&>())
        if (CharacterRecord::is_loadable(record)) _put_loaded_character(record);
    // Has to follow the loading of the characters, since both the name index and the raised
    // counter come from them.
    _rebuild_indexes();
    // Marks from before the load name records that have just been replaced.
    mark_clean();
    return true;
}

// Takes over the contents but keeps its own clock, folder and log. Unsaved marks on both sides are
// dropped, so changes still pending in either must be taken before the call.
void AccountDatabase::adopt(AccountDatabase& other) {
    _accounts = std::move(other._accounts);
    _characters = std::move(other._characters);
    _names = std::move(other._names);
    _next_char_id = other._next_char_id;
    // A moved-from container is valid but its contents are unspecified; clearing makes other a
    // proper empty database again.
    other._accounts.clear();
    other._characters.clear();
    other._names.clear();
    other._next_char_id = 1;
    other.mark_clean();
    mark_clean();
}

void AccountDatabase::_rebuild_indexes() {
    _names.clear();
    _names.reserve(_characters.size());
    // In the order of the ids as texts (the document's order), so that of two records whose names
    // collide the index keeps the same one as it always did.
    std::vector<std::pair<std::string, const CharacterRecord*>> ordered;
    ordered.reserve(_characters.size());
    for (const auto& [id, record] : _characters) ordered.emplace_back(std::to_string(id), &record);
    // Text order puts "10" before "9". If characters 9 and 10 share a name, 9 is written last and
    // keeps the entry. The pointers stay valid because _characters is not changed meanwhile.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, record] : ordered) {
        _names[text::lower_key(record->name)] = record->id;
        _raise_counter_past(record->id);
    }
}

// The counter only ever rises here: at 5, an id of 7 lifts it to 8 and an id of 3 changes nothing.
// INT64_MAX has no successor, so the counter stops there and create_character() refuses from then
// on.
void AccountDatabase::_raise_counter_past(int64_t id) {
    if (id >= _next_char_id) _next_char_id = id < INT64_MAX ? id + 1 : INT64_MAX;
}

// Zero and negative counters are rejected because create_character() returns 0 to mean failure.
void AccountDatabase::_check_loaded_counter() {
    if (_next_char_id >= 1) return;
    _log.error(fmt::format("[DB] Geçersiz karakter sayacı ({}) 1 olarak alındı", _next_char_id));
    _next_char_id = 1;
}

// The key is used as given, so it must already be in lower case. An unknown key gives an empty
// object.
json AccountDatabase::account_record(std::string_view key) const {
    auto it = _accounts.find(std::string(key));
    return it == _accounts.end() ? json::object() : it->second;
}

json AccountDatabase::character_record(int64_t id) const {
    auto it = _characters.find(id);
    return it == _characters.end() ? json::object() : it->second.to_json();
}

}  // namespace talvor
