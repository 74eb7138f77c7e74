// The start-up's part of the PostgreSQL store: the checks before a server on it starts, and
// the realm's move into and out of the database.
#include <fmt/format.h>

#include "app/startup.h"
#include "engine/io/environment.h"
#include "server/pg_connection.h"
#include "server/pg_schema.h"
#include "server/pg_transfer.h"

namespace talvor {

namespace {

// Gives no value when there is no lookup to ask, so callers handle a missing environment like a
// missing setting.
std::optional<std::string> database_url(const io::EnvLookup& env) {
    return env ? io::env_nonempty(env, "TLV_DATABASE_URL") : std::nullopt;
}

// Opens the database and brings its tables up to date; the reason when it cannot.
std::string open_database(PgConnection& c, const std::string& url) {
    // The caller logs the returned text, so the URL goes through redact() before it is put in.
    if (!c.open(url))
        return fmt::format("[DB] PostgreSQL'e bağlanılamadı ({}): {}", PgConnection::redact(url), c.error());
    const pg_schema::Outcome o = pg_schema::prepare(c);
    // An empty string stands for success; both callers test for it with why.empty().
    if (o.ok) return {};
    if (o.found_version > pg_schema::VERSION)
        return fmt::format("[DB] Veritabanı şeması sürüm {}, bu sunucu en çok {} tanıyor; sunucu başlatılmadı. "
                           "Sunucuyu güncelleyin.",
                           o.found_version, pg_schema::VERSION);
    return fmt::format("[DB] Veritabanı hazırlanamadı: {}", o.message);
}

}  // namespace

// _start_server() runs this before it makes the endpoint and exits with the result if that is not
// 0. The connection is local, so it ends with the check.
int Startup::_check_database() {
    const io::EnvLookup& env = _config.environment();
    const auto url = database_url(env);
    if (!url) return 0;
    // Tested before the database is opened, so a conflicting setup is refused without touching its
    // tables.
    if (env && io::env_nonempty(env, "TLV_API_URL")) {
        _parts.log.write_error(
            "[DB] TLV_DATABASE_URL ile TLV_API_URL birlikte verilmiş; kayıtlar yalnızca birinde tutulabilir, sunucu "
            "başlatılmadı.");
        return 1;
    }
    PgConnection c;
    if (std::string why = open_database(c, *url); !why.empty()) {
        _parts.log.write_error(why);
        return 1;
    }
    return 0;
}

// Exit status 2 means that no database was named, 1 that opening it or a transfer failed, 0 that
// everything asked for was done.
int Startup::_transfer_realm() {
    const auto url = database_url(_config.environment());
    if (!url) {
        _parts.log.write_error("[DB] --import ve --export için TLV_DATABASE_URL verilmeli.");
        return 2;
    }
    PgConnection c;
    if (std::string why = open_database(c, *url); !why.empty()) {
        _parts.log.write_error(why);
        return 1;
    }
    if (!_config.import_path.empty()) {
        const pg_transfer::Result r = pg_transfer::import_realm(c, _config.import_path, _parts.log);
        if (!r.ok) {
            _parts.log.write_error(fmt::format("[DB] İçe aktarılamadı: {}", r.message));
            return 1;
        }
        _parts.log.write_info(fmt::format("[DB] İçe aktarıldı: {} hesap, {} karakter", r.accounts, r.characters));
        if (r.renamed_keys > 0)
            _parts.log.write_info(fmt::format("[DB] Adı başka bir karakterle çakışan {} karakter ayrı anahtarla saklandı",
                                              r.renamed_keys));
    }
    // Not an alternative to the import: with both paths set, the export runs second and reads the
    // database as the import left it. A failed import has already returned by then.
    if (!_config.export_path.empty()) {
        const pg_transfer::Result r = pg_transfer::export_realm(c, _config.export_path);
        if (!r.ok) {
            _parts.log.write_error(fmt::format("[DB] Dışa aktarılamadı: {}", r.message));
            return 1;
        }
        _parts.log.write_info(
            fmt::format("[DB] Dışa aktarıldı: {} hesap, {} karakter → {}", r.accounts, r.characters, _config.export_path));
    }
    return 0;
}

}  // namespace talvor
