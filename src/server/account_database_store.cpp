// The local record store: one JSON file per account and per character under the data
// directory, a meta file with the id counter, the legacy single-file migration and daily backups.
#include "server/account_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "engine/io/files.h"
#include "engine/loop/clock.h"

namespace talvor {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view JSON_EXT = ".json";

bool ends_with_json(const std::string& name) {
    return name.size() >= JSON_EXT.size() && name.compare(name.size() - JSON_EXT.size(), JSON_EXT.size(), JSON_EXT) == 0;
}

bool ends_with_tmp(const std::string& name) { return name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0; }

// Names of the "*.json" regular files directly in a folder; other entries are ignored.
std::vector<std::string> json_files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::string name = it->path().filename().string();
        if (ends_with_json(name)) names.push_back(std::move(name));
    }
    // In key order, so that the maps are filled from the end instead of at random places.
    std::sort(names.begin(), names.end());
    return names;
}

// An account key becomes a file name; a key that would name another place (a separator, a
// dot folder) or is empty cannot be stored as a file of its own. The server only ever makes keys
// of letters, digits and "_", so only a hand-edited legacy or cloud document can bring one.
bool is_plain_file_name(const std::string& key) {
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
           key.find('\0') == std::string::npos;
}

std::optional<int64_t> decimal_stem(std::string_view name) {
    std::string_view stem = name.substr(0, name.size() - JSON_EXT.size());
    int64_t v = 0;
    auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), v);
    if (ec != std::errc() || p != stem.data() + stem.size() || stem.empty() || v <= 0) return std::nullopt;
    return v;
}

// One flush of the whole file system, so that a day folder is on disk before its rename makes it
// visible; far cheaper than syncing every copied file.
void sync_file_system(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

}  // namespace

void AccountDatabase::load_local() {
    io::make_dirs(accounts_dir());
    io::make_dirs(characters_dir());

    std::error_code ec;
    if (fs::exists(legacy_path(), ec) && !fs::exists(meta_path(), ec)) {
        _migrate_legacy();
        return;
    }

    _accounts.clear();
    _characters.clear();
    _next_char_id = 1;
    if (auto meta = _read_json(meta_path()); meta && meta->is_object()) {
        auto next = meta->find("next_char_id");
        _next_char_id = next == meta->end() ? 1 : _to_int(*next);
        _check_loaded_counter();
    }

    const fs::path accounts = accounts_dir();
    for (const std::string& name : json_files_in(accounts)) {
        auto record = _read_json(accounts / name);
        if (!record || !record->is_object()) continue;
        _normalize_account(*record);
        std::string key = name.substr(0, name.size() - JSON_EXT.size());
        auto at = _accounts.lower_bound(key);
        if (at != _accounts.end() && at->first == key) {
            at->second = std::move(*record);
        } else {
            _accounts.emplace_hint(at, std::move(key), std::move(*record));
        }
    }
    const fs::path characters = characters_dir();
    for (const std::string& name : json_files_in(characters)) {
        // A file's id is never handed out again, even when its record cannot be loaded, so a new
        // character never overwrites it.
        if (auto id = decimal_stem(name)) _raise_counter_past(*id);
        fs::path path = characters / name;
        auto record = _read_json(path);
        if (!record || !record->is_object()) continue;
        if (!_is_loadable_character(*record)) {
            _log.error(fmt::format("[DB] Bozuk kayıt dosyası atlandı: {}", path.string()));
            continue;
        }
        _normalize_character(*record);
        std::string key = std::to_string((*record)["id"].get<int64_t>());
        // Usually the last key so far, as file names are the ids; the hint is then exact.
        auto hint = _characters.empty() || _characters.rbegin()->first < key ? _characters.end() : _characters.lower_bound(key);
        if (hint != _characters.end() && hint->first == key) {
            hint->second = std::move(*record);
        } else {
            _characters.emplace_hint(hint, std::move(key), std::move(*record));
        }
    }
    _rebuild_indexes();
    mark_clean();
    _log.info(fmt::format("[DB] {} hesap, {} karakter yüklendi ({})", account_count(), total_characters(),
                          _dir.string()));
}

bool AccountDatabase::save_local() {
    io::make_dirs(accounts_dir());
    io::make_dirs(characters_dir());

    // Characters and the counter go to disk before the accounts that list them, and deleted
    // files go before the account that drops them: a crash between two writes then leaves at
    // worst a character no account lists, never an account listing an id that could be handed out
    // again to someone else.
    bool ok = true;
    for (const std::string& id : _dirty_characters) {
        auto it = _characters.find(id);
        if (it != _characters.end() && !_write_json(characters_dir() / (id + ".json"), it->second)) ok = false;
    }
    if (_meta_dirty) {
        json meta = json::object();
        meta["version"] = FORMAT_VERSION;
        meta["next_char_id"] = _next_char_id;
        if (!_write_json(meta_path(), meta)) ok = false;
    }
    bool removed = false;
    for (const std::string& id : _deleted_characters) {
        std::error_code ec;
        // A failed removal does not fail the save.
        if (fs::remove(characters_dir() / (id + ".json"), ec)) removed = true;
    }
    if (removed) io::sync_dir(characters_dir());  // a removed file must not come back after a power cut
    for (const std::string& key : _dirty_accounts) {
        auto it = _accounts.find(key);
        if (it == _accounts.end()) continue;
        if (!is_plain_file_name(key)) {
            // Kept in memory (and in any legacy file), but it has no file name of its own.
            _log.error(fmt::format("[DB] Yazılamadı ({}): geçersiz dosya adı", (accounts_dir() / key).string()));
            continue;
        }
        if (!_write_json(accounts_dir() / (key + ".json"), it->second)) ok = false;
    }

    if (!ok) {
        _log.error("[DB] Bazı kayıtlar yazılamadı; bir sonraki kayıtta tekrar denenecek");
        return false;
    }
    mark_clean();
    _daily_backup();
    return true;
}

void AccountDatabase::_migrate_legacy() {
    _accounts.clear();
    _characters.clear();
    _names.clear();
    _next_char_id = 1;
    mark_clean();
    auto text = io::read_file(legacy_path());
    if (!text || !load_json(*text)) {
        _log.error(fmt::format("[DB] Eski kayıt dosyası bozuk, taşınamadı: {}", legacy_path().string()));
        return;
    }
    for (const auto& [key, record] : _accounts) _dirty_accounts.insert(key);
    for (const auto& [key, record] : _characters) _dirty_characters.insert(key);
    _meta_dirty = true;

    save_local();
    if (is_dirty()) return;  // the records stay marked; the next save writes them

    fs::path moved = legacy_path();
    moved += ".tasindi";
    std::error_code ec;
    fs::rename(legacy_path(), moved, ec);
    if (!ec) io::sync_dir(_dir);
    _log.info(fmt::format("[DB] Eski game.json yeni yapıya taşındı: {} hesap, {} karakter", account_count(),
                          total_characters()));
}

void AccountDatabase::_daily_backup() {
    std::string today = _clock.utc_date();
    if (today == _last_backup_day) return;
    _last_backup_day = today;

    fs::path target = backups_dir() / today;
    std::error_code ec;
    if (fs::exists(target, ec)) return;

    // The copy is made under a temporary name and renamed when whole, so that a crash in the
    // middle never leaves a partial folder that would stand for the day.
    fs::path building = target;
    building += ".tmp";
    _remove_dir(building);
    for (const char* sub : {"accounts", "characters"}) {
        fs::path from = _dir / sub;
        fs::path to = building / sub;
        io::make_dirs(to);
        for (const std::string& name : json_files_in(from)) {
            std::error_code copy_ec;
            fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing, copy_ec);
        }
    }
    if (fs::exists(meta_path(), ec)) {
        std::error_code copy_ec;
        fs::copy_file(meta_path(), building / "meta.json", fs::copy_options::overwrite_existing, copy_ec);
    }
    sync_file_system(building);
    fs::rename(building, target, ec);
    io::sync_dir(backups_dir());
    _log.info(fmt::format("[DB] Günlük yedek alındı: {}", target.string()));

    std::vector<std::string> days;
    fs::directory_iterator it(backups_dir(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) days.push_back(it->path().filename().string());
    }
    std::sort(days.begin(), days.end());
    for (size_t i = 0; i + BACKUP_DAYS < days.size(); ++i) {
        // Renamed out of the way first, so that an interrupted removal leaves no half day folder
        // under a date name; the leftover sorts first and goes with the next pruning.
        fs::path old = backups_dir() / days[i];
        fs::path doomed = old;
        doomed += ".tmp";
        std::error_code rename_ec;
        if (!ends_with_tmp(days[i])) fs::rename(old, doomed, rename_ec);
        _remove_dir(rename_ec || ends_with_tmp(days[i]) ? old : doomed);
    }
}

void AccountDatabase::_remove_dir(const fs::path& path) {
    // Removes the tree bottom-up without following links out of it.
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::optional<json> AccountDatabase::_read_json(const fs::path& path) {
    std::string error;
    auto text = io::read_file(path, &error);
    if (!text) {
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;  // a missing file is no damage
    }
    json value = text ? json::parse(text->data(), text->data() + text->size(), nullptr, false)
                      : json(json::value_t::discarded);
    if (value.is_discarded() || value.is_null()) {
        _log.error(fmt::format("[DB] Bozuk kayıt dosyası atlandı: {}", path.string()));
        return std::nullopt;
    }
    return value;
}

bool AccountDatabase::_write_json(const fs::path& path, const json& record) {
    std::string text = record.dump(1, '\t', false, json::error_handler_t::replace);
    std::string error;
    io::WriteStep step = io::WriteStep::none;
    if (io::write_file_atomic(path, text, &error, &step)) return true;
    // A failed rename is reported by the save's summary line alone.
    if (step == io::WriteStep::open || step == io::WriteStep::write) {
        _log.error(fmt::format("[DB] Yazılamadı ({}): {}", path.string(), error));
    }
    return false;
}

}  // namespace talvor
