#include "server/pg_transfer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <fstream>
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
    for (const auto& [key, record] : doc["accounts"].items()) {
        const pg_rows::AccountRow row = pg_rows::account_row(key, record);
        PgResult r = c.exec("INSERT INTO accounts (key, record) VALUES ($1, $2)", {row.key, row.record});
        if (!r.ok()) return fail(fmt::format("hesap {}: {}", key, r.error()));
        ++result.accounts;
    }
    std::unordered_set<std::string> names;
    for (const auto& [id_text, record] : doc["characters"].items()) {
        pg_rows::CharacterRow row = pg_rows::character_row(record);
        // Two stored characters whose names fold alike are both kept; the later one is keyed
        // apart, so it stays playable and its name still cannot be taken again.
        if (!names.insert(row.name_key).second) {
            row.name_key += "#" + std::to_string(row.id);
            ++result.renamed_keys;
        }
        PgResult r = c.exec("INSERT INTO characters (id, account, name_key, record) VALUES ($1, $2, $3, $4)",
                            {std::to_string(row.id), row.account, row.name_key, row.record});
        if (!r.ok()) return fail(fmt::format("karakter {}: {}", id_text, r.error()));
        ++result.characters;
    }
    PgResult seq = c.exec("SELECT setval('character_ids', $1, false)", {std::to_string(db.next_char_id())});
    if (!seq.ok()) return fail(seq.error());
    if (!c.run("COMMIT")) return refused(c.error());
    result.ok = true;
    return result;
}

Result export_document(PgConnection& c, std::string& text) {
    if (!c.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return refused(c.error());
    auto fail = [&c](std::string message) {
        c.run("ROLLBACK");
        return refused(std::move(message));
    };
    PgResult seq = c.exec("SELECT last_value, is_called FROM character_ids");
    if (!seq.ok()) return fail(seq.error());
    const int64_t next = seq.text(0, 1) == "t" ? seq.int64(0, 0) + 1 : seq.int64(0, 0);

    Result result;
    json::object_t characters;
    std::unordered_map<std::string, std::vector<int64_t>> owned;
    PgResult rows = c.exec("SELECT id, account, record FROM characters ORDER BY id");
    if (!rows.ok()) return fail(rows.error());
    for (int i = 0; i < rows.rows(); ++i) {
        auto record = pg_rows::parse_record(rows.text(i, 2));
        if (!record) return fail(fmt::format("karakter {} okunamadı", rows.text(i, 0)));
        owned[rows.text(i, 1)].push_back(rows.int64(i, 0));
        characters[rows.text(i, 0)] = std::move(*record);
        ++result.characters;
    }
    json::object_t accounts;
    PgResult acc = c.exec("SELECT key, record FROM accounts");
    if (!acc.ok()) return fail(acc.error());
    for (int i = 0; i < acc.rows(); ++i) {
        auto record = pg_rows::parse_record(acc.text(i, 1));
        if (!record) return fail(fmt::format("hesap {} okunamadı", acc.text(i, 0)));
        const std::string key = acc.text(i, 0);
        if (auto it = owned.find(key); it != owned.end()) pg_rows::add_missing_characters(*record, it->second);
        accounts[key] = std::move(*record);
        ++result.accounts;
    }
    c.run("COMMIT");
    json doc = json::object();
    doc["version"] = AccountDatabase::FORMAT_VERSION;
    doc["next_char_id"] = next;
    doc["accounts"] = json(std::move(accounts));
    doc["characters"] = json(std::move(characters));
    text = doc.dump(1, '\t', false, json::error_handler_t::replace);
    result.ok = true;
    return result;
}

Result export_realm(PgConnection& c, const fs::path& path) {
    std::string text;
    Result r = export_document(c, text);
    if (!r.ok) return r;
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) return refused(fmt::format("{} yazılamadı", temp.string()));
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) return refused(fmt::format("{} yazılamadı: {}", path.string(), ec.message()));
    return r;
}

}  // namespace talvor::pg_transfer
