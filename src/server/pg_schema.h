// The record store's tables in PostgreSQL, made and brought up to date by the server itself:
//
//   talvor_schema (version)                       one row: the layout the tables have
//   accounts      (key PK, record)                key: the lower-cased user name
//   characters    (id PK, account, name_key UNIQUE, record)
//   character_ids                                 the sequence that hands out character ids
//   account_leases (account PK, process, serial, expires)
//                                                 which process holds each account's session
//
// `record` is the record's JSON text in the form the other stores keep it, so a move between
// stores changes no byte; the key columns carry what the database itself must enforce (one
// account per key, one character per case-folded name, ids that never repeat), so several
// server processes on one database keep the rules a single one kept.
#pragma once

#include <string>

namespace talvor {

class PgConnection;

namespace pg_schema {

// The layout this program writes. A database at a newer one is refused: this program would
// not know what its rows mean.
constexpr int VERSION = 2;

struct Outcome {
    bool ok = false;
    int found_version = 0;  // the version the database had before (0: empty)
    std::string message;    // the reason, when not ok
};

// Makes the tables in an empty database or migrates older ones, in one transaction under a
// lock, so that two processes starting together cannot both make them.
Outcome prepare(PgConnection& c);

}  // namespace pg_schema
}  // namespace talvor
