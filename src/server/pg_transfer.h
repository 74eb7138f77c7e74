// Moving a whole realm into and out of the PostgreSQL store, for `talvor --import=PATH` and
// `talvor --export=PATH`. Both run before (instead of) the game, on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/io/log_sink.h"

namespace talvor {

class PgConnection;

namespace pg_transfer {

struct Result {
    bool ok = false;
    std::string message;  // the reason, when not ok
    int64_t accounts = 0;
    int64_t characters = 0;
    int64_t renamed_keys = 0;  // characters whose case-folded names collided (kept, keyed apart)
};

// Copies a whole-database document (the record service's, or a legacy game.json) or a local
// store's folder into the database, in one transaction, with the loaders' rules. Streams: the
// document record by record, the folder file by file, so the memory holds one batch of rows.
// Refuses a database that holds any account or character. Lines of the loader go to `log`.
Result import_realm(PgConnection& c, const std::filesystem::path& path, const LogSink& log);

// The whole database as the document AccountDatabase::to_json writes, byte for byte, from one
// consistent snapshot; read and written in batches, so a large realm never sits in memory whole.
Result export_document(PgConnection& c, std::string& text);
// export_document into a file (written beside it, then moved over it).
Result export_realm(PgConnection& c, const std::filesystem::path& path);

}  // namespace pg_transfer
}  // namespace talvor
