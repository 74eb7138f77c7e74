// PgConnection: one libpq connection, with statements that take their values only as bound
// parameters (never pasted into the text), and PgResult, the owner of one answer.
//
// Lives on the thread that made it (the record store's thread, or the start-up and the
// import/export tools before the game runs); libpq connections are not shared.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvor {

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* r) : _r(r) {}
    ~PgResult() { if (_r) PQclear(_r); }
    PgResult(PgResult&& o) noexcept : _r(o._r) { o._r = nullptr; }
    PgResult& operator=(PgResult&& o) noexcept {
        if (this != &o) {
            if (_r) PQclear(_r);
            _r = o._r;
            o._r = nullptr;
        }
        return *this;
    }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    // The statement ran (rows or a command status came back).
    bool ok() const;
    int rows() const { return _r ? PQntuples(_r) : 0; }
    bool is_null(int row, int col) const { return !_r || PQgetisnull(_r, row, col); }
    std::string text(int row, int col) const;
    int64_t int64(int row, int col) const;
    // The five-character SQLSTATE ("23505": a unique index refused the row), or empty.
    std::string state() const;
    std::string error() const;

private:
    PGresult* _r = nullptr;
};

class PgConnection {
public:
    // SQLSTATE of a row that a unique index refused.
    static constexpr const char* UNIQUE_VIOLATION = "23505";

    PgConnection() = default;
    ~PgConnection() { close(); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Opens the connection (closing any earlier one); false with error() set when it failed.
    // A connect_timeout is added when the text names none, so an unreachable host never hangs.
    bool open(const std::string& conninfo, int timeout_s = 3);
    void close();
    bool is_open() const { return _c && PQstatus(_c) == CONNECTION_OK; }
    // The last connection-level error, one line.
    std::string error() const;

    // One statement with text parameters (nullopt: SQL NULL).
    PgResult exec(std::string_view sql, const std::vector<std::optional<std::string>>& params = {});
    // The program's own statements without parameters (several at once allowed), true when
    // they ran; for BEGIN, COMMIT and the schema.
    bool run(std::string_view sql);

    // A PostgreSQL array literal of the texts, for one bound parameter ($1::text[],
    // $1::bigint[]): many rows in one statement, still never pasted into its text.
    static std::string array_literal(const std::vector<std::string>& items);

    // The connection text with its password left out, for log lines: "host=… dbname=… user=…".
    static std::string redact(const std::string& conninfo);

private:
    PGconn* _c = nullptr;
};

}  // namespace talvor
