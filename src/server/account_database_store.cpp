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
#include "engine/io/serial_worker.h"
#include "engine/loop/clock.h"

namespace talvor {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view JSON_EXT = ".json";

// An account key becomes a file name; a key that would name another place (a separator, a
// dot folder) or is empty cannot be stored as a file of its own. The server only ever makes keys
// of letters, digits and "_", so only a hand-edited legacy or cloud document can bring one.
bool is_plain_file_name(const std::string& key) {
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
           key.find('\0') == std::string::npos;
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

    load_record_files(read_record_files());
}

AccountDatabase::RecordFiles AccountDatabase::read_record_files() const {
    RecordFiles files;
    files.meta = _read_record_file(meta_path());
    for (const std::string& name : record_file_names(accounts_dir()))
        files.accounts.push_back(_read_record_file(accounts_dir() / name));
    for (const std::string& name : record_file_names(characters_dir()))
        files.characters.push_back(_read_record_file(characters_dir() / name));
    return files;
}

void AccountDatabase::load_record_files(const RecordFiles& files) {
    _accounts.clear();
    _characters.clear();
    _next_char_id = 1;
    if (auto meta = _decode_record_file(meta_path(), files.meta); meta && meta->is_object()) {
        auto next = meta->find("next_char_id");
        _next_char_id = next == meta->end() ? 1 : _to_int(*next);
        _check_loaded_counter();
    }

    const fs::path accounts = accounts_dir();
    for (const RecordFile& file : files.accounts) {
        if (!file.name.ends_with(JSON_EXT)) continue;
        auto record = _decode_record_file(accounts / file.name, file);
        if (!record || !record->is_object()) continue;
        _normalize_account(*record);
        std::string key = file.name.substr(0, file.name.size() - JSON_EXT.size());
        auto at = _accounts.lower_bound(key);
        if (at != _accounts.end() && at->first == key) {
            at->second = std::move(*record);
        } else {
            _accounts.emplace_hint(at, std::move(key), std::move(*record));
        }
    }
    const fs::path characters = characters_dir();
    for (const RecordFile& file : files.characters) {
        if (!file.name.ends_with(JSON_EXT)) continue;
        // A file's id is never handed out again, even when its record cannot be loaded, so a new
        // character never overwrites it.
        if (auto id = record_file_id(file.name)) _raise_counter_past(*id);
        fs::path path = characters / file.name;
        auto record = _decode_record_file(path, file);
        if (!record || !record->is_object()) continue;
        if (!CharacterRecord::is_loadable(*record)) {
            _log.error(fmt::format("[DB] Bozuk kayıt dosyası atlandı: {}", path.string()));
            continue;
        }
        _put_loaded_character(*record);
    }
    _rebuild_indexes();
    mark_clean();
    _log.info(fmt::format("[DB] {} hesap, {} karakter yüklendi ({})", account_count(), total_characters(),
                          _dir.string()));
}

// One step of a save, made on the owner's thread and carried out on it or on the writer.
struct AccountDatabase::LocalWrite {
    enum class Kind : uint8_t { file, remove, sync_removals };
    Kind kind;
    fs::path path;
    std::string text;
    // 'a' account, 'c' character, 'm' meta, 'd' deleted character: marked again when the save fails
    char record = 0;
    std::string key;
};

bool AccountDatabase::save_local() {
    io::make_dirs(accounts_dir());
    io::make_dirs(characters_dir());

    // Copies of what changed go to the writer; serialising them is its work, not the caller's.
    RecordChanges changes = take_changes();
    const std::string today = _clock.utc_date();
    const std::string backup_day = today == _last_backup_day ? std::string() : today;

    if (!_writer) {
        LocalWriteResult result = _write_changes(_dir, changes, backup_day);
        const bool ok = !result.failed;
        _apply(result);
        return ok;
    }
    _writer->submit([this, dir = _dir, changes = std::move(changes), backup_day]() mutable {
        LocalWriteResult result = _write_changes(dir, changes, backup_day);
        std::lock_guard lock(_results_mutex);
        _results.push_back(std::move(result));
        _results_waiting.store(true, std::memory_order_release);
    });
    return true;
}

AccountDatabase::LocalWriteResult AccountDatabase::_write_changes(const fs::path& dir, const RecordChanges& changes,
                                                                  const std::string& backup_day) {
    const fs::path accounts = dir / "accounts";
    const fs::path characters = dir / "characters";
    LogLines lines;
    // Characters and the counter go to disk before the accounts that list them, and deleted
    // files go before the account that drops them: a crash between two writes then leaves at
    // worst a character no account lists, never an account listing an id that could be handed
    // out again to someone else. The writer keeps this order, one save after another.
    std::vector<LocalWrite> writes;
    writes.reserve(changes.characters.size() + changes.accounts.size() + changes.deleted_characters.size() + 2);
    for (const CharacterRecord& c : changes.characters) {
        std::string id = std::to_string(c.id);
        writes.push_back(LocalWrite{LocalWrite::Kind::file, characters / (id + ".json"), record_file_text(c.to_json()),
                                    'c', std::move(id)});
    }
    if (changes.counter_changed) {
        json meta = json::object();
        meta["version"] = FORMAT_VERSION;
        meta["next_char_id"] = changes.next_char_id;
        writes.push_back(LocalWrite{LocalWrite::Kind::file, dir / "meta.json", record_file_text(meta), 'm', {}});
    }
    for (int64_t deleted : changes.deleted_characters) {
        std::string id = std::to_string(deleted);
        writes.push_back(LocalWrite{LocalWrite::Kind::remove, characters / (id + ".json"), {}, 'd', std::move(id)});
    }
    if (!changes.deleted_characters.empty())
        writes.push_back(LocalWrite{LocalWrite::Kind::sync_removals, characters, {}, 0, {}});
    for (const auto& [key, record] : changes.accounts) {
        if (!is_plain_file_name(key)) {
            // Kept in memory (and in any legacy file), but it has no file name of its own.
            lines.push_back({true, fmt::format("[DB] Yazılamadı ({}): geçersiz dosya adı", (accounts / key).string())});
            continue;
        }
        writes.push_back(
            LocalWrite{LocalWrite::Kind::file, accounts / (key + ".json"), record_file_text(record), 'a', key});
    }
    return _run_local_writes(dir, writes, backup_day, std::move(lines));
}

AccountDatabase::LocalWriteResult AccountDatabase::_run_local_writes(const fs::path& dir, std::vector<LocalWrite>& writes,
                                                                     const std::string& backup_day, LogLines lines) {
    LocalWriteResult result;
    result.lines = std::move(lines);
    bool removed = false;
    for (LocalWrite& w : writes) {
        switch (w.kind) {
            case LocalWrite::Kind::file: {
                std::string error;
                io::WriteStep step = io::WriteStep::none;
                if (io::write_file_atomic(w.path, w.text, &error, &step)) break;
                // A failed rename is reported by the save's summary line alone.
                if (step == io::WriteStep::open || step == io::WriteStep::write)
                    result.lines.push_back({true, fmt::format("[DB] Yazılamadı ({}): {}", w.path.string(), error)});
                result.failed = true;
                break;
            }
            case LocalWrite::Kind::remove: {
                std::error_code ec;
                // A failed removal does not fail the save.
                if (fs::remove(w.path, ec)) removed = true;
                break;
            }
            case LocalWrite::Kind::sync_removals:
                if (removed) io::sync_dir(w.path);  // a removed file must not come back after a power cut
                break;
        }
    }
    if (result.failed) {
        // Every record of the save is written again by the next one, those that did get through too.
        for (LocalWrite& w : writes)
            if (w.record) result.retry.emplace_back(w.record, std::move(w.key));
        result.lines.push_back({true, "[DB] Bazı kayıtlar yazılamadı; bir sonraki kayıtta tekrar denenecek"});
        return result;
    }
    if (!backup_day.empty()) {
        _daily_backup(dir, backup_day, result.lines);
        result.backup_day = backup_day;
    }
    return result;
}

void AccountDatabase::_apply(LocalWriteResult& result) {
    for (auto& [record, key] : result.retry) {
        if (record == 'm') _meta_dirty = true;
        if (record == 'a' && _accounts.count(key)) _dirty_accounts.insert(key);
        if (record == 'c' || record == 'd') {
            const int64_t id = std::stoll(key);  // written from an id by _write_changes
            if (record == 'c' && _characters.count(id)) _dirty_characters.insert(id);
            if (record == 'd' && !_characters.count(id)) _deleted_characters.insert(id);
        }
    }
    for (const auto& [error, line] : result.lines) {
        if (error) _log.error(line);
        else _log.info(line);
    }
    if (!result.backup_day.empty()) _last_backup_day = result.backup_day;
}

void AccountDatabase::set_background_writes(bool on) {
    if (on && !_writer) _writer = std::make_unique<io::SerialWorker>("talvor-kayit");
    if (!on && _writer) {
        finish_writes();
        _writer.reset();
    }
}

void AccountDatabase::collect_writes() {
    if (!_results_waiting.load(std::memory_order_acquire)) return;
    std::vector<LocalWriteResult> done;
    {
        std::lock_guard lock(_results_mutex);
        std::swap(done, _results);
        _results_waiting.store(false, std::memory_order_relaxed);
    }
    for (LocalWriteResult& r : done) _apply(r);
}

void AccountDatabase::finish_writes() {
    if (_writer) _writer->wait_idle();
    collect_writes();
}

bool AccountDatabase::adopt_legacy_text(const std::optional<std::string>& text) {
    _accounts.clear();
    _characters.clear();
    _names.clear();
    _next_char_id = 1;
    mark_clean();
    if (!text || !load_json(*text)) {
        _log.error(fmt::format("[DB] Eski kayıt dosyası bozuk, taşınamadı: {}", legacy_path().string()));
        return false;
    }
    for (const auto& [key, record] : _accounts) _dirty_accounts.insert(key);
    for (const auto& [id, record] : _characters) _dirty_characters.insert(id);
    _meta_dirty = true;
    return true;
}

void AccountDatabase::_migrate_legacy() {
    if (!adopt_legacy_text(io::read_file(legacy_path()))) return;

    save_local();
    finish_writes();  // the old file goes only once the new ones are on disk
    if (is_dirty()) return;  // the records stay marked; the next save writes them

    fs::path moved = legacy_path();
    moved += ".tasindi";
    std::error_code ec;
    fs::rename(legacy_path(), moved, ec);
    if (!ec) io::sync_dir(_dir);
    _log.info(fmt::format("[DB] Eski game.json yeni yapıya taşındı: {} hesap, {} karakter", account_count(),
                          total_characters()));
}

void AccountDatabase::_daily_backup(const fs::path& dir, const std::string& today, LogLines& lines) {
    const fs::path backups = dir / "backups";
    fs::path target = backups / today;
    std::error_code ec;
    if (fs::exists(target, ec)) return;

    // The copy is made under a temporary name and renamed when whole, so that a crash in the
    // middle never leaves a partial folder that would stand for the day.
    fs::path building = target;
    building += ".tmp";
    _remove_dir(building);
    for (const char* sub : {"accounts", "characters"}) {
        fs::path from = dir / sub;
        fs::path to = building / sub;
        io::make_dirs(to);
        for (const std::string& name : record_file_names(from)) {
            std::error_code copy_ec;
            fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing, copy_ec);
        }
    }
    if (fs::exists(dir / "meta.json", ec)) {
        std::error_code copy_ec;
        fs::copy_file(dir / "meta.json", building / "meta.json", fs::copy_options::overwrite_existing, copy_ec);
    }
    sync_file_system(building);
    fs::rename(building, target, ec);
    io::sync_dir(backups);
    lines.push_back({false, fmt::format("[DB] Günlük yedek alındı: {}", target.string())});

    std::vector<std::string> days;
    fs::directory_iterator it(backups, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) days.push_back(it->path().filename().string());
    }
    std::sort(days.begin(), days.end());
    for (size_t i = 0; i + BACKUP_DAYS < days.size(); ++i) {
        // Renamed out of the way first, so that an interrupted removal leaves no half day folder
        // under a date name; the leftover sorts first and goes with the next pruning.
        fs::path old = backups / days[i];
        fs::path doomed = old;
        doomed += ".tmp";
        std::error_code rename_ec;
        if (!days[i].ends_with(".tmp")) fs::rename(old, doomed, rename_ec);
        _remove_dir(rename_ec || days[i].ends_with(".tmp") ? old : doomed);
    }
}

void AccountDatabase::_remove_dir(const fs::path& path) {
    // Removes the tree bottom-up without following links out of it.
    std::error_code ec;
    fs::remove_all(path, ec);
}

AccountDatabase::RecordFile AccountDatabase::_read_record_file(const fs::path& path) {
    RecordFile file{path.filename().string(), io::read_file(path)};
    if (!file.text) {
        std::error_code ec;
        file.unreadable = fs::exists(path, ec);  // a missing file is no damage
    }
    return file;
}

std::optional<json> AccountDatabase::_decode_record_file(const fs::path& path, const RecordFile& file) {
    if (!file.text && !file.unreadable) return std::nullopt;
    json value = file.text ? json::parse(file.text->data(), file.text->data() + file.text->size(), nullptr, false)
                           : json(json::value_t::discarded);
    if (value.is_discarded() || value.is_null()) {
        _log.error(fmt::format("[DB] Bozuk kayıt dosyası atlandı: {}", path.string()));
        return std::nullopt;
    }
    return value;
}

std::string AccountDatabase::record_file_text(const json& record) {
    return record.dump(1, '\t', false, json::error_handler_t::replace);
}


std::vector<std::string> AccountDatabase::record_file_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::string name = it->path().filename().string();
        if (name.ends_with(JSON_EXT)) names.push_back(std::move(name));
    }
    // In key order, so that the maps are filled from the end instead of at random places.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<int64_t> AccountDatabase::record_file_id(std::string_view name) {
    std::string_view stem = name.substr(0, name.size() - JSON_EXT.size());
    int64_t v = 0;
    auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), v);
    if (ec != std::errc() || p != stem.data() + stem.size() || stem.empty() || v <= 0) return std::nullopt;
    return v;
}

}  // namespace talvor
