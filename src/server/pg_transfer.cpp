#include "server/pg_transfer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "engine/loop/clock.h"
#include "server/account_database.h"
#include "server/pg_connection.h"
#include "server/pg_rows.h"

namespace talvor::pg_transfer {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t IMPORT_BATCH = 2000;

Result refused(std::string message) {
    Result r;
    r.message = std::move(message);
    return r;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool load_source(AccountDatabase& db, const fs::path& path, std::string& why) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        if (fs::exists(db.accounts_dir(), ec) || fs::exists(db.meta_path(), ec) || fs::exists(db.characters_dir(), ec)) {
            db.load_record_files(db.read_record_files());
            return true;
        }
        if (auto text = read_file(db.legacy_path())) {
            if (db.load_json(*text)) return true;
            why = fmt::format("{} bir kayıt belgesi değil", db.legacy_path().string());
            return false;
        }
        why = fmt::format("{} içinde kayıt yok", path.string());
        return false;
    }
    auto text = read_file(path);
    if (!text) {
        why = fmt::format("{} okunamadı", path.string());
        return false;
    }
    if (!db.load_json(*text)) {
        why = fmt::format("{} bir kayıt belgesi değil", path.string());
        return false;
    }
    return true;
}

}  // namespace

Result import_realm(PgConnection& c, const fs::path& path, const LogSink& log) {
    SystemClock clock;
    std::error_code ec;
    // A folder is the local store itself; a file stands alone (the folder is only its name).
    AccountDatabase db(clock, fs::is_directory(path, ec) ? path : path.parent_path(), log);
    std::string why;
    if (!load_source(db, path, why)) return refused(why);
    const json doc = json::parse(db.to_json());

    if (!c.run("BEGIN")) return refused(c.error());
    auto fail = [&c](std::string message) {
        c.run("ROLLBACK");
        return refused(std::move(message));
    };
    if (!c.run("LOCK TABLE accounts, characters IN EXCLUSIVE MODE")) return fail(c.error());
    PgResult held = c.exec("SELECT (SELECT count(*) FROM accounts), (SELECT count(*) FROM characters)");
    if (!held.ok()) return fail(held.error());
    if (held.int64(0, 0) > 0 || held.int64(0, 1) > 0)
        return fail(fmt::format("veritabanında zaten {} hesap ve {} karakter var; içe aktarma yalnızca boş bir veritabanına yapılır",
                                held.int64(0, 0), held.int64(0, 1)));

    Result result;
    // Rows go in batches, each batch one statement over arrays bound as parameters.
    std::vector<std::string> keys, records, ids, owners, name_keys;
    auto flush_accounts = [&]() {
        if (keys.empty()) return true;
        PgResult r = c.exec("INSERT INTO accounts (key, record) SELECT * FROM unnest($1::text[], $2::text[])",
                            {PgConnection::array_literal(keys), PgConnection::array_literal(records)});
        if (!r.ok()) return false;
        keys.clear();
        records.clear();
        return true;
    };
    auto flush_characters = [&]() {
        if (ids.empty()) return true;
        PgResult r = c.exec(
            "INSERT INTO characters (id, account, name_key, record) "
            "SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[])",
            {PgConnection::array_literal(ids), PgConnection::array_literal(owners), PgConnection::array_literal(name_keys),
             PgConnection::array_literal(records)});
        if (!r.ok()) return false;
        ids.clear();
        owners.clear();
        name_keys.clear();
        records.clear();
        return true;
    };
    for (const auto& [key, record] : doc["accounts"].items()) {
        pg_rows::AccountRow row = pg_rows::account_row(key, record);
        keys.push_back(std::move(row.key));
        records.push_back(std::move(row.record));
        ++result.accounts;
        if (keys.size() >= IMPORT_BATCH && !flush_accounts()) return fail(fmt::format("hesaplar: {}", c.error()));
    }
    if (!flush_accounts()) return fail(fmt::format("hesaplar: {}", c.error()));
    std::unordered_set<std::string> names;
    for (const auto& [id_text, record] : doc["characters"].items()) {
        pg_rows::CharacterRow row = pg_rows::character_row(record);
        // Two stored characters whose names fold alike are both kept; the later one is keyed
        // apart, so it stays playable and its name still cannot be taken again.
        if (!names.insert(row.name_key).second) {
            row.name_key += "#" + std::to_string(row.id);
            ++result.renamed_keys;
        }
        ids.push_back(std::to_string(row.id));
        owners.push_back(std::move(row.account));
        name_keys.push_back(std::move(row.name_key));
        records.push_back(std::move(row.record));
        ++result.characters;
        if (ids.size() >= IMPORT_BATCH && !flush_characters()) return fail(fmt::format("karakterler: {}", c.error()));
    }
    if (!flush_characters()) return fail(fmt::format("karakterler: {}", c.error()));
    PgResult seq = c.exec("SELECT setval('character_ids', $1, false)", {std::to_string(db.next_char_id())});
    if (!seq.ok()) return fail(seq.error());
    if (!c.run("COMMIT")) return refused(c.error());
    result.ok = true;
    return result;
}

namespace {

// The document is written as it is read, in the exact text json::dump(1, '\t') gives for the
// whole: members in byte order of their keys, each record dumped alone and moved in by the two
// levels it sits at. So the memory holds one batch of rows, not the realm.
constexpr int FETCH_ROWS = 5000;

std::string key_text(const std::string& key) { return json(key).dump(-1, ' ', false, json::error_handler_t::replace); }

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
            if (with_ids) pg_rows::add_missing_characters(*record, id_array(rows.text(i, 2)));
            out(std::string(first ? "{\n\t\t" : ",\n\t\t") + key_text(rows.text(i, 0)) + ": " + nested(*record));
            first = false;
            ++count;
        }
        if (rows.rows() < FETCH_ROWS) break;
    }
    out(first ? "{}" : "\n\t}");
    return true;
}

Result export_to(PgConnection& c, const std::function<void(const std::string&)>& out) {
    if (!c.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return refused(c.error());
    auto fail = [&c](std::string message) {
        c.run("ROLLBACK");
        return refused(std::move(message));
    };
    PgResult seq = c.exec("SELECT last_value, is_called FROM character_ids");
    if (!seq.ok()) return fail(seq.error());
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
    out(fmt::format(",\n\t\"next_char_id\": {},\n\t\"version\": {}\n}}", next, AccountDatabase::FORMAT_VERSION));
    c.run("COMMIT");
    result.ok = true;
    return result;
}

}  // namespace

Result export_document(PgConnection& c, std::string& text) {
    text.clear();
    return export_to(c, [&text](const std::string& piece) { text += piece; });
}

Result export_realm(PgConnection& c, const fs::path& path) {
    const fs::path temp = path.string() + ".tmp";
    Result r;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return refused(fmt::format("{} yazılamadı", temp.string()));
        r = export_to(c, [&out](const std::string& piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
        out.flush();
        if (r.ok && !out) r = refused(fmt::format("{} yazılamadı", temp.string()));
    }
    std::error_code ec;
    if (!r.ok) {
        fs::remove(temp, ec);
        return r;
    }
    fs::rename(temp, path, ec);
    if (ec) return refused(fmt::format("{} yazılamadı: {}", path.string(), ec.message()));
    return r;
}

}  // namespace talvor::pg_transfer
