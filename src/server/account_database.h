// Every account and character of the server, held in memory (accounts as the JSON records they
// are written as, characters as typed records), with the character-name index, the id counter
// and the dirty marks that say what must be stored next. A save takes copies of what is marked
// (take_changes, a RecordChanges) and the store serialises them on a thread of its own.
//
// Storage is either record by record in the local tree of JSON files (load_local/save_local,
// implemented in account_database_store.cpp) or as one document for the cloud store
// (to_json/load_json). Time is read from the injected clock; log lines of the local store go
// to the injected sink (standard output and error output by default).
//
// Account record:   {"username", "pw", "created", "last_login", "characters": [ids]}
// Character record: CharacterRecord (character_record.h names its keys)
// Document:         {"version": 2, "next_char_id", "accounts": {key: record},
//                    "characters": {"id": record}}
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <atomic>
#include <memory>
#include <mutex>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/io/log_sink.h"
#include "engine/io/serial_worker.h"
#include "server/character_record.h"
#include "server/record_changes.h"
#include "shared/character_summary.h"
#include "engine/math/vec.h"

namespace talvor {

class Clock;

// Lives on the game thread; only its writer thread ("talvor-kayit") runs the local store's writes,
// on copies handed over with the job.
class AccountDatabase {
public:
    static constexpr int FORMAT_VERSION = 2;
    static constexpr int BACKUP_DAYS = 14;

    // Where the local store's lines go: informational ones and errors, one line each without
    // the trailing newline. An empty function drops its lines.
    using LogSink = talvor::LogSink;
    // Writes info lines to standard output and errors to the error output.
    static LogSink standard_log();

    // "server_data" in the per-user data directory.
    static std::filesystem::path default_data_dir();

    // data_dir is the folder that holds "accounts", "characters", "backups" and "meta.json".
    AccountDatabase(Clock& clock, std::filesystem::path data_dir = default_data_dir(),
                    LogSink log = standard_log());

    // --- accounts (any user name is lower-cased before lookup) ---
    bool has_account(std::string_view username) const;
    std::string display_username(std::string_view username) const;
    void create_account(std::string_view username, std::string_view password);
    // Costs one full derivation whether or not the account exists, so timing does not tell
    // which names are registered (only a damaged password record is refused at once).
    bool verify_password(std::string_view username, std::string_view password) const;
    void touch_login(std::string_view username);
    // The two halves of create_account and verify_password, so that the derivation can run
    // on another thread: the record is made (PasswordHasher::make_record) or checked there,
    // and only the lookup and the storing touch the database.
    void create_account_with_record(std::string_view username, nlohmann::json password_record);
    // A copy of the account's "pw"; null when it has none; nothing when there is no account.
    std::optional<nlohmann::json> password_record(std::string_view username) const;
    // What verify_password answers for that copy; touches no state, so any thread may call it.
    static bool check_password(const std::optional<nlohmann::json>& record, std::string_view password);

    // --- characters ---
    bool is_name_taken(std::string_view name) const;
    int64_t character_count(std::string_view username) const;
    std::vector<CharacterSummary> list_characters(std::string_view username) const;
    // The new character's id; 0 (and no change) when the account does not exist, or when the
    // id counter is used up (only a damaged store gets there).
    int64_t create_character(std::string_view username, std::string_view name, int64_t race, int64_t cls,
                             int64_t gender);
    // A copy of the record when it exists and belongs to the account; an empty object otherwise.
    nlohmann::json get_owned_character(std::string_view username, int64_t id) const;
    // The same as a typed record; nothing when it does not exist or is someone else's.
    std::optional<CharacterRecord> owned_character(std::string_view username, int64_t id) const;
    bool delete_character(std::string_view username, int64_t id);
    void save_character_state(int64_t id, Vec3f position, double yaw);

    int64_t account_count() const;
    int64_t total_characters() const;

    // --- a database that holds only some records (the PostgreSQL store's cache;
    // account_database_cache.cpp) ---
    // The records create_account_with_record and create_character would make, without storing them.
    nlohmann::json new_account_record(std::string_view username, nlohmann::json password_record) const;
    nlohmann::json new_character_record(int64_t id, std::string_view account, std::string_view name, int64_t race,
                                        int64_t cls, int64_t gender) const;
    // Takes in an account and its characters as the store holds them, unmarked; an account
    // already held is left as it is (what is held is never older than what was read).
    void adopt_account(const std::string& key, nlohmann::json record, std::vector<nlohmann::json> characters);
    // Takes in a character the store has just stored, onto its owner's list (the owner marked).
    void adopt_character(nlohmann::json record);
    // Drops every account not in `keep`, with its characters, unless it has changes not yet
    // handed over. The number dropped.
    size_t forget_accounts_except(const std::unordered_set<std::string>& keep);
    // Drops the one account (the key) with its characters, unless it has changes not yet
    // handed over; true when it went.
    bool forget_account(const std::string& key);
    // Replaces the held characters of the account (the key) by the store's copies, read after
    // another process stored them; one with changes not yet handed over, or of another owner, is
    // kept. The number replaced.
    size_t refresh_characters(const std::string& key, const std::vector<nlohmann::json>& characters);

    // --- dirty marks ---
    bool is_dirty() const;
    void mark_clean();
    // Copies of the marked records, the deletions and the counter; the marks are cleared.
    RecordChanges take_changes();
    // Every record and the counter, to seed a store that keeps its own copy; marks stay.
    RecordChanges all_records() const;

    // --- the whole database as one document ---
    std::string to_json() const;
    // Replaces the whole state; false (and no change at all) for a text that is not an object
    // with object members "accounts" and "characters".
    bool load_json(std::string_view text);
    // Takes over the records, index and counter of `other` (a database filled on another thread,
    // e.g. by load_json), leaving it empty; marks cleared. Constant time.
    void adopt(AccountDatabase& other);
    // An account record as the loaders keep it (its character ids as integers), for a reader that
    // streams records past the database instead of into it.
    static void normalize_loaded_account(nlohmann::json& record) { _normalize_account(record); }

    // --- local record store ---
    // Fills the database from the tree under data_dir, or migrates the legacy file.
    void load_local();

    // The tree's files as load_local reads them. The decoding works on bytes already in memory,
    // apart from the reading, so that tests and fuzzing run the loader's own code without disk.
    struct RecordFile {
        std::string name;                 // the file name, "ali.json", "7.json"
        std::optional<std::string> text;  // none: not read
        bool unreadable = false;          // not read although it is there (a vanished one is silent)
    };
    struct RecordFiles {
        RecordFile meta;                               // "meta.json"; no text when there is none
        std::vector<RecordFile> accounts, characters;  // the "*.json" files, in name order
    };
    // Reads the tree only: no legacy check, no migration.
    RecordFiles read_record_files() const;
    // Replaces the whole state by what the files hold, as load_local does, with its lines.
    void load_record_files(const RecordFiles& files);
    // The first half of the legacy migration: the legacy file's text replaces the state and every
    // record is marked for writing. False, with its line and the state left empty and clean, when
    // the text is missing or not a database document; the file then stays where it is.
    bool adopt_legacy_text(const std::optional<std::string>& text);
    // The text of a record file (and of the meta file) as save_local writes it.
    static std::string record_file_text(const nlohmann::json& record);
    // The "*.json" regular files directly in a folder, in name order (the order load_local reads
    // them in); other entries are ignored.
    static std::vector<std::string> record_file_names(const std::filesystem::path& dir);
    // The id a character file's name gives ("7.json" → 7): a positive decimal only.
    static std::optional<int64_t> record_file_id(std::string_view name);
    // Writes the marked records. True when every write succeeded and the marks were cleared.
    // With background writes the records are handed to the writer thread and the marks cleared
    // at once (true); when a write fails, the save's records are marked again once
    // collect_writes() learns of it.
    bool save_local();
    // Synced writes on a thread of their own, in the order of the saves, so that a slow disk
    // never holds the caller's thread; off by default.
    void set_background_writes(bool on);
    // Takes in the outcome of finished background writes: failed records marked again, their
    // lines logged. Called on the database's own thread (every frame of the server).
    void collect_writes();
    // Waits for every background write so far, then collects.
    void finish_writes();

    // --- read access for callers and tests ---
    // Copies of stored records; an empty object when there is none. The account is looked up by
    // the key as given (not lower-cased), so keys loaded from file names with capitals are visible.
    nlohmann::json account_record(std::string_view key) const;
    nlohmann::json character_record(int64_t id) const;
    int64_t next_char_id() const { return _next_char_id; }
    const std::set<std::string>& dirty_accounts() const { return _dirty_accounts; }
    // The marked and the deleted characters' ids as texts (the record keys of the document).
    std::set<std::string> dirty_characters() const;
    std::set<std::string> deleted_characters() const;
    bool meta_dirty() const { return _meta_dirty; }

    const std::filesystem::path& data_dir() const { return _dir; }
    std::filesystem::path accounts_dir() const { return _dir / "accounts"; }
    std::filesystem::path characters_dir() const { return _dir / "characters"; }
    std::filesystem::path backups_dir() const { return _dir / "backups"; }
    std::filesystem::path meta_path() const { return _dir / "meta.json"; }
    std::filesystem::path legacy_path() const { return _dir / "game.json"; }

private:
    const std::string& _now() const;
    // A new character at its race's spawn point, as creation stores it.
    CharacterRecord _new_character(int64_t id, std::string_view account, std::string_view name, int64_t race,
                                   int64_t cls, int64_t gender) const;
    void _rebuild_indexes();
    // Ids run 1 … INT64_MAX − 1; a counter at INT64_MAX is used up and creation is refused.
    void _raise_counter_past(int64_t id);
    // A loaded counter below 1 cannot hand out positive ids: it restarts at 1, with a line.
    void _check_loaded_counter();
    // Turns the ids an account lists back into integers.
    static void _normalize_account(nlohmann::json& record);
    // A JSON number as an integer (reals truncated, out-of-range clamped); anything else is 0.
    static int64_t _to_int(const nlohmann::json& value);
    // Stores a record read from a document or file under its id; a later one with the same id wins.
    void _put_loaded_character(const nlohmann::json& record);
    // The cache's helpers: whether a held account or one of its characters is marked, and
    // dropping a held account with its characters and their names.
    bool _has_changes(const std::string& key) const;
    void _drop_account(const std::string& key);

    // Local store helpers.
    void _migrate_legacy();
    struct LocalWrite;
    using LogLines = std::vector<std::pair<bool, std::string>>;  // (is an error, line)
    struct LocalWriteResult {
        bool failed = false;
        std::vector<std::pair<char, std::string>> retry;  // (record kind, key) to mark again
        LogLines lines;
        std::string backup_day;  // the day backed up (or found backed up)
    };
    // Serialises one save's records and carries out its writes; touches nothing of the
    // database, so it runs on either thread.
    static LocalWriteResult _write_changes(const std::filesystem::path& dir, const RecordChanges& changes,
                                           const std::string& backup_day);
    static LocalWriteResult _run_local_writes(const std::filesystem::path& dir, std::vector<LocalWrite>& writes,
                                              const std::string& backup_day, LogLines lines);
    void _apply(LocalWriteResult& result);
    static void _daily_backup(const std::filesystem::path& dir, const std::string& today, LogLines& lines);
    static void _remove_dir(const std::filesystem::path& path);
    static RecordFile _read_record_file(const std::filesystem::path& path);
    std::optional<nlohmann::json> _decode_record_file(const std::filesystem::path& path, const RecordFile& file);

    Clock& _clock;
    std::filesystem::path _dir;
    LogSink _log;

    // Held as a JSON object map so that to_json can lend it to the document without copying.
    mutable nlohmann::json::object_t _accounts;
    std::unordered_map<int64_t, CharacterRecord> _characters;
    std::unordered_map<std::string, int64_t> _names;
    int64_t _next_char_id = 1;
    std::set<std::string> _dirty_accounts;
    std::set<int64_t> _dirty_characters;
    std::set<int64_t> _deleted_characters;
    // The time text of the last second asked for: an autosave stamps every player in one second.
    mutable std::time_t _now_second = -1;
    mutable std::string _now_text;
    bool _meta_dirty = false;
    std::string _last_backup_day;

    std::mutex _results_mutex;
    std::vector<LocalWriteResult> _results;  // guarded by _results_mutex
    std::atomic<bool> _results_waiting{false};
    // Last, so that it is destroyed first: its queued saves still run, then the thread ends.
    std::unique_ptr<io::SerialWorker> _writer;
};

}  // namespace talvor
