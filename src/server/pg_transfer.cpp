/*
 * Moves a realm between its file form and PostgreSQL, one transaction in each direction. An import
 * locks the tables, refuses a database that already has accounts or characters, streams records
 * through a batching importer, then fills the characters table from a staging table and sets the
 * id sequence before it commits; a failure before that rolls the rows back. An export reads one
 * snapshot through cursors and hands out text piece by piece, to a string or to a temporary file
 * that is renamed into place. Both directions report through a Result, whose message holds the
 * reason when `ok` is false.
 */
#include "server/pg_transfer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "server/account_database.h"
#include "server/character_record.h"
#include "server/pg_connection.h"
#include "server/pg_rows.h"
#include "server/realm_document_reader.h"

namespace talvor::pg_transfer {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Counts distinct keys or ids, since a repeated one reuses its slot in the batch. 4,500 accounts
// make two flushes of 2,000 while reading, and the last 500 wait for the closing flush.
constexpr size_t IMPORT_BATCH = 2000;
constexpr std::string_view JSON_EXT = ".json";

Result refused(std::string message) {
    Result r;
    r.message = std::move(message);
    return r;
}

// Nothing only when the file cannot be opened. An empty file gives an empty string, which the
// caller's JSON parse then rejects.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Records go into the database as they are read, in batches, each batch one statement over
// arrays bound as parameters: the memory holds one batch, whatever the realm's size. Accounts go
// straight into their table; characters wait in a temporary table until all are in, because the
// name-key rule needs them in the order of their ids.
class Importer {
public:
    Importer(PgConnection& c, const LogSink& log) : _c(c), _log(log) {}

    // The loaders' rules: a later record of one key (or id) replaces an earlier one.
    bool account(std::string key, json record) {
        // A value that is not an object is skipped; true lets the import go on, because false is
        // kept for a failed write.
        if (!record.is_object()) return true;
        AccountDatabase::normalize_loaded_account(record);
        pg_rows::AccountRow row = pg_rows::account_row(key, record);
        // The slot is the index the key is about to get, so the third distinct key of a batch gets
        // 2. One key must not appear twice in a batch: PostgreSQL refuses an ON CONFLICT DO UPDATE
        // that touches the same row twice in one statement.
        auto [at, fresh] = _account_slot.try_emplace(row.key, _keys.size());
        if (fresh) {
            _keys.push_back(std::move(row.key));
            _account_records.push_back(std::move(row.record));
        } else {
            _account_records[at->second] = std::move(row.record);
        }
        return _keys.size() < IMPORT_BATCH || flush_accounts();
    }

    // `source_key` is the record's key in its document (or its file's name): of two records with
    // one id the loaders keep the one under the greater key, whatever order the text has them in.
    bool character(std::string source_key, const json& record) {
        // False means that this record was skipped, not that a write failed; write failures are
        // reported by character_flushing(), which the callers run after each accepted character.
        if (!record.is_object() || !CharacterRecord::is_loadable(record)) return false;
        pg_rows::CharacterRow row = pg_rows::character_row(CharacterRecord::from_json(record).to_json());
        raise_counter_past(row.id);
        auto [at, fresh] = _character_slot.try_emplace(row.id, _ids.size());
        const size_t i = at->second;
        if (fresh) {
            _ids.push_back(std::to_string(row.id));
            _source_keys.push_back(std::move(source_key));
            _owners.push_back(std::move(row.account));
            _name_keys.push_back(std::move(row.name_key));
            _character_records.push_back(std::move(row.record));
        } else if (source_key >= _source_keys[i]) {
            _source_keys[i] = std::move(source_key);
            _owners[i] = std::move(row.account);
            _name_keys[i] = std::move(row.name_key);
            _character_records[i] = std::move(row.record);
        }
        return true;
    }
    bool character_flushing() { return _ids.size() < IMPORT_BATCH || flush_characters(); }

    // A counter read from a document or meta file; one below 1 restarts at 1, as the loaders do.
    void set_counter(const json& value) {
        _counter = json_to_int(value);
        if (_counter >= 1) return;
        _log.write_error(fmt::format("[DB] Geçersiz karakter sayacı ({}) 1 olarak alındı", _counter));
        _counter = 1;
    }
    void raise_counter_past(int64_t id) {
        // After id 41 this is 42, and a later id 7 leaves it there. The greatest 64-bit id has no
        // successor, so the value stops at that id instead of overflowing.
        if (id >= _past_ids) _past_ids = id < INT64_MAX ? id + 1 : INT64_MAX;
    }
    // The counter, raised past every id read (in whatever order the two came).
    int64_t next_char_id() const { return std::max(_counter, _past_ids); }

    // Sends the batch, then empties the arrays and the slot map together, since the slots are
    // indexes into those arrays. An empty batch succeeds without a statement, so the closing flush
    // may be called whatever is left.
    bool flush_accounts() {
        if (_keys.empty()) return true;
        PgResult r = _c.exec(
            "INSERT INTO accounts (key, record) SELECT * FROM unnest($1::text[], $2::text[]) "
            "ON CONFLICT (key) DO UPDATE SET record = EXCLUDED.record",
            {PgConnection::array_literal(_keys), PgConnection::array_literal(_account_records)});
        if (!r.ok()) {
            _why = fmt::format("hesaplar: {}", r.error());
            return false;
        }
        _keys.clear();
        _account_records.clear();
        _account_slot.clear();
        return true;
    }

    bool flush_characters() {
        if (_ids.empty()) return true;
        // The WHERE repeats the greater-key rule for duplicates that fall into different batches.
        // COLLATE "C" compares bytes, as std::string does in character(); under a locale's order,
        // the winner could depend on where the batches were cut.
        PgResult r = _c.exec(
            "INSERT INTO import_characters AS i (id, source_key, account, name_key, record) "
            "SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], $5::text[]) "
            "ON CONFLICT (id) DO UPDATE SET source_key = EXCLUDED.source_key, account = EXCLUDED.account, "
            "name_key = EXCLUDED.name_key, record = EXCLUDED.record "
            "WHERE EXCLUDED.source_key COLLATE \"C\" >= i.source_key COLLATE \"C\"",
            {PgConnection::array_literal(_ids), PgConnection::array_literal(_source_keys), PgConnection::array_literal(_owners),
             PgConnection::array_literal(_name_keys), PgConnection::array_literal(_character_records)});
        if (!r.ok()) {
            _why = fmt::format("karakterler: {}", r.error());
            return false;
        }
        _ids.clear();
        _source_keys.clear();
        _owners.clear();
        _name_keys.clear();
        _character_records.clear();
        _character_slot.clear();
        return true;
    }

    const std::string& why() const { return _why; }

private:
    PgConnection& _c;
    const LogSink& _log;
    std::string _why;
    // Stays 1 when the source names no counter, so that the ids read decide alone.
    int64_t _counter = 1;
    int64_t _past_ids = 1;
    // Parallel arrays: index i of both is one account, and unnest pairs them by position, so they
    // must grow and shrink together.
    std::vector<std::string> _keys, _account_records;
    std::unordered_map<std::string, size_t> _account_slot;
    // Five parallel arrays in the same way, one character per index. Ids are kept as text because
    // they are sent as an array literal.
    std::vector<std::string> _ids, _source_keys, _owners, _name_keys, _character_records;
    std::unordered_map<int64_t, size_t> _character_slot;
};

// A document, streamed. False with the reason when it is not a document or a write failed.
bool import_document(Importer& in, const fs::path& path, std::string& why) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = fmt::format("{} okunamadı", path.string());
        return false;
    }
    std::vector<char> buffer(1 << 20);
    file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    RealmDocumentVisitor visitor;
    visitor.account = [&in](std::string key, json record) { return in.account(std::move(key), std::move(record)); };
    visitor.character = [&in](std::string key, json record) {
        in.character(std::move(key), record);
        return in.character_flushing();
    };
    // Account and character callbacks return false only when a flush failed, so for a stopped read
    // the reason is the importer's and not the document's.
    const RealmDocumentRead read = read_realm_document(file, visitor);
    if (read.stopped) {
        why = in.why();
        return false;
    }
    if (!read.parsed || !read.has_maps) {
        why = fmt::format("{} bir kayıt belgesi değil", path.string());
        return false;
    }
    if (read.next_char_id) in.set_counter(*read.next_char_id);
    return true;
}

// A local store's folder, streamed file by file with the local loader's rules and lines.
bool import_folder(Importer& in, const fs::path& dir, const LogSink& log, std::string& why) {
    // Gives nothing for a file to be passed over. A missing one, such as an absent meta.json, is
    // passed over silently; one that exists but cannot be read takes the same path as broken JSON
    // and gets a line. One bad file therefore does not end the import.
    auto decode = [&log](const fs::path& path) -> std::optional<json> {
        std::error_code ec;
        auto text = read_file(path);
        if (!text && !fs::exists(path, ec)) return std::nullopt;
        json value = text ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
        if (value.is_discarded() || value.is_null()) {
            log.write_error(fmt::format("[DB] Bozuk kayıt dosyası atlandı: {}", path.string()));
            return std::nullopt;
        }
        return value;
    };
    const fs::path& root = dir;
    if (auto meta = decode(root / "meta.json"); meta && meta->is_object()) {
        if (auto next = meta->find("next_char_id"); next != meta->end()) in.set_counter(*next);
    }
    for (const std::string& name : AccountDatabase::record_file_names(root / "accounts")) {
        auto record = decode(root / "accounts" / name);
        if (!record) continue;
        // The account's key is its file name without the extension: "ali.json" gives "ali". The
        // subtraction relies on the listed names ending in JSON_EXT.
        if (!in.account(name.substr(0, name.size() - JSON_EXT.size()), std::move(*record))) {
            why = in.why();
            return false;
        }
    }
    for (const std::string& name : AccountDatabase::record_file_names(root / "characters")) {
        // A file's id is never handed out again, even when its record cannot be loaded.
        if (auto id = AccountDatabase::record_file_id(name)) in.raise_counter_past(*id);
        const fs::path path = root / "characters" / name;
        auto record = decode(path);
        if (!record || !record->is_object()) continue;
        if (!in.character(name, *record)) {
            log.write_error(fmt::format("[DB] Bozuk kayıt dosyası atlandı: {}", path.string()));
            continue;
        }
        if (!in.character_flushing()) {
            why = in.why();
            return false;
        }
    }
    return true;
}

}  // namespace

Result import_realm(PgConnection& c, const fs::path& path, const LogSink& log) {
    std::error_code ec;
    const bool folder = fs::is_directory(path, ec);
    const fs::path root = folder ? fs::absolute(path, ec) : path.parent_path();
    // Any one of the three entries makes the folder a tree of record files, and the tree then goes
    // before a game.json lying beside it. A folder with game.json alone is read as a document.
    const bool tree = folder && (fs::exists(root / "accounts", ec) || fs::exists(root / "meta.json", ec) ||
                                 fs::exists(root / "characters", ec));
    const fs::path document = folder ? root / "game.json" : path;
    if (folder && !tree && !fs::exists(document, ec)) return refused(fmt::format("{} içinde kayıt yok", path.string()));

    if (!c.run("BEGIN")) return refused(c.error());
    // For failures after BEGIN. The message is taken by value, so it is complete before ROLLBACK
    // runs and still tells of the step that failed.
    auto fail = [&c](std::string message) {
        c.run("ROLLBACK");
        return refused(std::move(message));
    };
    // Other sessions can still read but not write until the transaction ends, so the emptiness
    // found by the count below still holds when the rows go in.
    if (!c.run("LOCK TABLE accounts, characters IN EXCLUSIVE MODE")) return fail(c.error());
    PgResult held = c.exec("SELECT (SELECT count(*) FROM accounts), (SELECT count(*) FROM characters)");
    if (!held.ok()) return fail(held.error());
    if (held.int64(0, 0) > 0 || held.int64(0, 1) > 0)
        return fail(fmt::format("veritabanında zaten {} hesap ve {} karakter var; içe aktarma yalnızca boş bir veritabanına yapılır",
                                held.int64(0, 0), held.int64(0, 1)));
    if (!c.run("CREATE TEMPORARY TABLE import_characters (id bigint PRIMARY KEY, source_key text NOT NULL, account text NOT NULL, "
               "name_key text NOT NULL, record text NOT NULL) ON COMMIT DROP"))
        return fail(c.error());

    Importer in(c, log);
    std::string why;
    if (!(tree ? import_folder(in, root, log, why) : import_document(in, document, why))) return fail(why);
    // Both closing flushes must come before the staging table is read below, or the last partial
    // batches would be lost.
    if (!in.flush_accounts()) return fail(in.why());
    if (!in.flush_characters()) return fail(in.why());

    // Two stored characters whose names fold alike are both kept; all but the first in the
    // order of the ids as texts are keyed apart, so they stay playable and the name still cannot
    // be taken again.
    if (!c.run("INSERT INTO characters (id, account, name_key, record) "
               "SELECT id, account, CASE WHEN row_number() OVER (PARTITION BY name_key ORDER BY id::text COLLATE \"C\") = 1 "
               "THEN name_key ELSE name_key || '#' || id::text END, record FROM import_characters"))
        return fail(fmt::format("karakterler: {}", c.error()));
    // The staging table still has the unaltered name keys, so three characters sharing one key
    // count as 3 - 1 = 2 renamed. Ids order as texts above: of 9 and 10, "10" sorts first and
    // keeps the name, while 9 gets the suffix "#9".
    PgResult counts = c.exec(
        "SELECT (SELECT count(*) FROM accounts), count(*), count(*) - count(DISTINCT name_key) FROM import_characters");
    if (!counts.ok()) return fail(counts.error());
    Result result;
    result.accounts = counts.int64(0, 0);
    result.characters = counts.int64(0, 1);
    result.renamed_keys = counts.int64(0, 2);
    // With `false` the next id drawn is exactly this value, not the one after it. A rollback does
    // not undo setval, so run any earlier it would move the sequence even for an import that is
    // then refused.
    PgResult seq = c.exec("SELECT setval('character_ids', $1, false)", {std::to_string(in.next_char_id())});
    if (!seq.ok()) return fail(seq.error());
    if (!c.run("COMMIT")) return refused(c.error());
    if (tree)
        log.write_info(fmt::format("[DB] {} hesap, {} karakter yüklendi ({})", result.accounts, result.characters,
                                   fs::absolute(root, ec).string()));
    result.ok = true;
    return result;
}

namespace {

// The document is written as it is read, in the exact text json::dump(1, '\t') gives for the
// whole: members in byte order of their keys, each record dumped alone and moved in by the two
// levels it sits at. So the memory holds one batch of rows, not the realm.
constexpr int FETCH_ROWS = 5000;

// The key as a quoted, escaped JSON string. Invalid UTF-8 is replaced rather than thrown on, as in
// nested().
std::string key_text(const std::string& key) { return json(key).dump(-1, ' ', false, json::error_handler_t::replace); }

// {"a": 1} dumped alone has its member at one tab and its closing brace at none; here they move to
// three and two. Adding tabs after each newline cannot alter a value, because dump() escapes
// newlines inside strings.
std::string nested(const json& record) {
    const std::string alone = record.dump(1, '\t', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(alone.size() + alone.size() / 8);
    for (char ch : alone) {
        out += ch;
        if (ch == '\n') out += "\t\t";
    }
    return out;
}

// "{1,2,3}" (a bigint[] as text) → the ids; NULL or "{}" → none.
std::vector<int64_t> id_array(const std::string& text) {
    std::vector<int64_t> ids;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
            size_t end = 0;
            // `end` is the number of characters the number took: in "{12,-3}" the 12 is read at
            // index 1, and the scan resumes at the comma at index 3.
            ids.push_back(std::stoll(text.substr(i), &end));
            i += end;
        } else {
            ++i;
        }
    }
    return ids;
}

// Writes one member map ("accounts" or "characters") from a cursor over (key, record, ids).
bool write_members(PgConnection& c, const char* cursor, bool with_ids, const std::function<void(const std::string&)>& out,
                   int64_t& count, std::string& why) {
    bool first = true;
    for (;;) {
        PgResult rows = c.exec(fmt::format("FETCH {} FROM {}", FETCH_ROWS, cursor));
        if (!rows.ok()) {
            why = rows.error();
            return false;
        }
        for (int i = 0; i < rows.rows(); ++i) {
            auto record = pg_rows::parse_record(rows.text(i, 1));
            if (!record) {
                why = fmt::format("{} okunamadı", rows.text(i, 0));
                return false;
            }
            // Only the accounts cursor has a third column, so `with_ids` must match the cursor
            // passed in.
            if (with_ids) pg_rows::add_missing_characters(*record, id_array(rows.text(i, 2)));
            out(std::string(first ? "{\n\t\t" : ",\n\t\t") + key_text(rows.text(i, 0)) + ": " + nested(*record));
            first = false;
            ++count;
        }
        // A short batch means the cursor is at its end. With exactly 10,000 rows a third fetch
        // returns none and ends the loop.
        if (rows.rows() < FETCH_ROWS) break;
    }
    // No rows give "{}", as dump() writes an empty object; otherwise the brace opened with the
    // first member is closed here.
    out(first ? "{}" : "\n\t}");
    return true;
}

// REPEATABLE READ lets both cursors see the same moment, so accounts and characters agree even
// while others write. A failure midway leaves part of the text already handed to `out`, so callers
// must check `ok` before using it.
Result export_to(PgConnection& c, const std::function<void(const std::string&)>& out) {
    if (!c.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return refused(c.error());
    auto fail = [&c](std::string message) {
        c.run("ROLLBACK");
        return refused(std::move(message));
    };
    PgResult seq = c.exec("SELECT last_value, is_called FROM character_ids");
    if (!seq.ok()) return fail(seq.error());
    // The reverse of the import's setval: last_value 41 already drawn gives 42, while an undrawn 1
    // gives 1.
    const int64_t next = seq.text(0, 1) == "t" ? seq.int64(0, 0) + 1 : seq.int64(0, 0);
    if (!c.run("DECLARE export_accounts NO SCROLL CURSOR FOR "
               "SELECT a.key, a.record, (SELECT array_agg(c.id ORDER BY c.id) FROM characters c WHERE c.account = a.key) "
               "FROM accounts a ORDER BY a.key COLLATE \"C\"") ||
        !c.run("DECLARE export_characters NO SCROLL CURSOR FOR "
               "SELECT id::text, record FROM characters ORDER BY id::text COLLATE \"C\""))
        return fail(c.error());
    Result result;
    std::string why;
    out("{\n\t\"accounts\": ");
    if (!write_members(c, "export_accounts", true, out, result.accounts, why)) return fail("hesaplar: " + why);
    out(",\n\t\"characters\": ");
    if (!write_members(c, "export_characters", false, out, result.characters, why)) return fail("karakterler: " + why);
    // These two keys sort after "accounts" and "characters", which keeps the top level in byte
    // order too.
    out(fmt::format(",\n\t\"next_char_id\": {},\n\t\"version\": {}\n}}", next, AccountDatabase::FORMAT_VERSION));
    c.run("COMMIT");
    result.ok = true;
    return result;
}

}  // namespace

// `text` is the whole document only when the result is ok; after a failure it may hold the
// beginning of one.
Result export_document(PgConnection& c, std::string& text) {
    text.clear();
    return export_to(c, [&text](const std::string& piece) { text += piece; });
}

// Writes beside the target and renames at the end, so a failed export leaves an earlier file at
// `path` as it was.
Result export_realm(PgConnection& c, const fs::path& path) {
    const fs::path temp = path.string() + ".tmp";
    Result r;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return refused(fmt::format("{} yazılamadı", temp.string()));
        r = export_to(c, [&out](const std::string& piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
        // Buffered bytes may fail only when flushed, for instance on a full disk, so the stream is
        // tested after this. The export's own error, if there is one, is kept.
        out.flush();
        if (r.ok && !out) r = refused(fmt::format("{} yazılamadı", temp.string()));
    }
    std::error_code ec;
    if (!r.ok) {
        fs::remove(temp, ec);
        return r;
    }
    // The inner scope has closed the stream by now, so the file is complete on disk under its
    // temporary name before it takes the final one.
    fs::rename(temp, path, ec);
    if (ec) return refused(fmt::format("{} yazılamadı: {}", path.string(), ec.message()));
    return r;
}

}  // namespace talvor::pg_transfer
