#include "server/pg_schema.h"

#include <fmt/format.h>

#include "server/pg_connection.h"

namespace talvor::pg_schema {

namespace {

// Any fixed number: the lock that orders the schema work of processes starting together.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7316150025)";

// Step n brings a database from version n to n + 1.
constexpr const char* STEPS[] = {
    R"(CREATE SEQUENCE character_ids MINVALUE 1 START 1;
       CREATE TABLE accounts (key text PRIMARY KEY, record text NOT NULL);
       CREATE TABLE characters (id bigint PRIMARY KEY, account text NOT NULL,
                                name_key text NOT NULL UNIQUE, record text NOT NULL);
       CREATE INDEX characters_by_account ON characters (account);)",
    // The lease of each account with a live session: which process holds it, until when (by
    // the database's clock), and a serial that grows with every take.
    R"(CREATE TABLE account_leases (account text PRIMARY KEY, process bigint NOT NULL,
                                    serial bigint NOT NULL, expires timestamptz NOT NULL);
       CREATE INDEX account_leases_by_process ON account_leases (process);)",
};
static_assert(sizeof(STEPS) / sizeof(STEPS[0]) == VERSION);

Outcome failed(PgConnection& c, std::string what) {
    c.run("ROLLBACK");
    Outcome o;
    o.message = std::move(what);
    return o;
}

}  // namespace

Outcome prepare(PgConnection& c) {
    if (!c.run("BEGIN")) return failed(c, "işlem başlatılamadı: " + c.error());
    if (PgResult r = c.exec(SCHEMA_LOCK); !r.ok()) return failed(c, r.error());
    if (PgResult r = c.exec("CREATE TABLE IF NOT EXISTS talvor_schema (version integer NOT NULL)"); !r.ok())
        return failed(c, r.error());
    PgResult r = c.exec("SELECT max(version) FROM talvor_schema");
    if (!r.ok()) return failed(c, r.error());
    const int found = r.is_null(0, 0) ? 0 : static_cast<int>(r.int64(0, 0));
    if (found > VERSION) {
        Outcome o = failed(c, fmt::format("veritabanı şeması sürüm {}, bu sunucu en çok {} biliyor", found, VERSION));
        o.found_version = found;
        return o;
    }
    for (int v = found; v < VERSION; ++v) {
        if (!c.run(STEPS[v])) return failed(c, fmt::format("şema {} → {}: {}", v, v + 1, c.error()));
    }
    if (found != VERSION) {
        c.exec("DELETE FROM talvor_schema");
        if (PgResult s = c.exec("INSERT INTO talvor_schema (version) VALUES ($1)", {std::to_string(VERSION)}); !s.ok())
            return failed(c, s.error());
    }
    if (!c.run("COMMIT")) return failed(c, "şema kaydedilemedi: " + c.error());
    Outcome o;
    o.ok = true;
    o.found_version = found;
    return o;
}

}  // namespace talvor::pg_schema
