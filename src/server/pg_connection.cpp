/*
 * Wraps libpq: PgConnection opens the connection and runs statements, and each answer is handed to
 * a PgResult that clears it. Failures come back as values, not exceptions: ok() or a false return
 * tells of them, and error() gives the reason as one line. Without a connection, exec() returns a
 * PgResult that holds nothing, whose accessors still answer.
 */
#include "server/pg_connection.h"

#include <cstdlib>

namespace talvor {

namespace {

// libpq ends its messages with a newline and may spread them over several lines: "a\nb\n" becomes
// "a b".
std::string one_line(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

}  // namespace

bool PgResult::ok() const {
    if (!_r) return false;
    const ExecStatusType s = PQresultStatus(_r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// SQL NULL, a row past the end and an empty text all give the same empty string; is_null() tells a
// NULL apart. The length comes from libpq, not from a search for the end.
std::string PgResult::text(int row, int col) const {
    if (!_r || row >= rows() || PQgetisnull(_r, row, col)) return {};
    return std::string(PQgetvalue(_r, row, col), static_cast<size_t>(PQgetlength(_r, row, col)));
}

// NULL and text that does not start with a number give 0, so a column where 0 has a meaning needs
// is_null() first.
int64_t PgResult::int64(int row, int col) const {
    const std::string t = text(row, col);
    return t.empty() ? 0 : std::strtoll(t.c_str(), nullptr, 10);
}

std::string PgResult::state() const {
    const char* s = _r ? PQresultErrorField(_r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
}

std::string PgResult::error() const { return _r ? one_line(PQresultErrorMessage(_r)) : "sonuç yok"; }

bool PgConnection::open(const std::string& conninfo, int timeout_s) {
    close();
    // Parsed, not pasted: the caller's text and the added time-out go in as separate keywords.
    std::string timeout = std::to_string(timeout_s);
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), conninfo.c_str(), nullptr};
    // expand_dbname: the second keyword's value is the whole connection text; what it names
    // (its own connect_timeout too) overrides the earlier keywords.
    _c = PQconnectdbParams(keys, values, 1);
    // The server's notices ("already exists, skipping") are not for the game's log.
    if (_c) PQsetNoticeProcessor(_c, [](void*, const char*) {}, nullptr);
    // A failed attempt keeps its _c, because error() reads the reason from it; close() or the next
    // open() frees it.
    return is_open();
}

void PgConnection::close() {
    if (_c) PQfinish(_c);
    _c = nullptr;
}

std::string PgConnection::error() const { return _c ? one_line(PQerrorMessage(_c)) : "bağlantı yok"; }

PgResult PgConnection::exec(std::string_view sql, const std::vector<std::optional<std::string>>& params) {
    if (!_c) return PgResult();
    std::vector<const char*> values;
    values.reserve(params.size());
    // These pointers lead into the caller's strings, so params must stay unchanged until
    // PQexecParams returns. A null pointer is how libpq is told SQL NULL.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    const std::string text(sql);
    // With no types given the server infers each parameter's type from the statement, hence casts
    // such as $1::bigint[] in the callers' SQL. The last 0 asks for results as text, which text()
    // and int64() rely on.
    return PgResult(PQexecParams(_c, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0));
}

bool PgConnection::run(std::string_view sql) {
    if (!_c) return false;
    // No parameters: the text is the program's own, and may hold several statements.
    const std::string text(sql);
    return PgResult(PQexec(_c, text.c_str())).ok();
}

std::string PgConnection::array_literal(const std::vector<std::string>& items) {
    // Two braces, and for each item two quotes and a comma; the sixteenth added below leaves room
    // for backslashes.
    size_t size = 2;
    for (const std::string& item : items) size += item.size() + 3;
    std::string out;
    out.reserve(size + size / 16);
    out += '{';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        // Every item is quoted, so commas, braces, an empty text or the word NULL stay plain text.
        // The items a"b and c give {"a\"b","c"}; no items give {}.
        out += '"';
        for (char ch : items[i]) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        out += '"';
    }
    out += '}';
    return out;
}

std::string PgConnection::redact(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        // The parser's message is freed without being shown, so no piece of the connection text
        // reaches the log through it.
        if (err) PQfreemem(err);
        return "(okunamayan bağlantı bilgisi)";
    }
    std::string out;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        const std::string key = o->keyword;
        // A list of what may be shown, not of what is hidden: a keyword not named here, the
        // password among them, is left out.
        if (key != "host" && key != "hostaddr" && key != "port" && key != "dbname" && key != "user") continue;
        if (!out.empty()) out += ' ';
        out += key + "=" + o->val;
    }
    PQconninfoFree(opts);
    return out.empty() ? "(varsayılan)" : out;
}

}  // namespace talvor
