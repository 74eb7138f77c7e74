/*
 * Keeps accounts and characters in PostgreSQL through one worker thread, so that the caller never
 * waits for the database. Reads and inserts are queued as requests, updates and deletions as rows
 * of which only the newest per key is kept; both are guarded by _mutex. In each round the worker
 * makes sure of the connection, serves the requests and then writes one batch of rows. While
 * connected, a request is held back as long as its account has rows waiting. Answers and log lines
 * return to the game thread as messages on the loop.
 */
#include "server/pg_store.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

#include "engine/loop/frame_loop.h"
#include "server/pg_connection.h"
#include "server/pg_rows.h"
#include "server/pg_schema.h"

namespace talvor {

using json = nlohmann::json;

namespace {

// A line about the waiting rows at the first of them and whenever their number has doubled.
constexpr size_t FIRST_WAITING_LINE = 1;

}  // namespace

// No lookup function and an unset variable give the same empty text.
std::string PgStore::url_from_environment(const io::EnvLookup& env) {
    return env ? env("TLV_DATABASE_URL").value_or("") : std::string();
}

PgStore::PgStore(FrameLoop& loop, std::string conninfo, LogSink log)
    : _loop(loop), _conninfo(std::move(conninfo)), _shown(PgConnection::redact(_conninfo)), _log(std::move(log)) {
    _log.write_info(fmt::format("[DB] Kayıt deposu: PostgreSQL ({})", _shown));
    _conn = std::make_unique<PgConnection>();
    // Started last, because _run() uses _conn at once. No connection is tried yet: the worker
    // opens one when the first request or row arrives.
    _worker = std::thread([this] { _run(); });
}

PgStore::~PgStore() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    // The worker may go on writing waiting rows for a while, so this can block. Its last lines are
    // then logged directly, since messages still posted to the loop may never be delivered.
    _worker.join();
    drain_log();
}

void PgStore::_post(std::function<void()> fn) {
    // The store may be destroyed between posting and delivery; the weak pointer then drops the
    // call, and with it any use of a dead `this`. That holds only if the store is destroyed on the
    // thread that runs the loop.
    boost::asio::post(_loop.io(), [alive = std::weak_ptr<bool>(_alive), fn = std::move(fn)] {
        if (!alive.expired()) fn();
    });
}

// Takes _mutex itself, so code that already holds the lock must append to _lines directly, as
// write() and _note_waiting() do; calling this there would deadlock.
void PgStore::_line(bool error, std::string text) {
    {
        std::lock_guard lock(_mutex);
        _lines.emplace_back(error, std::move(text));
    }
    _post([this] { drain_log(); });
}

void PgStore::drain_log() {
    std::vector<std::pair<bool, std::string>> lines;
    {
        std::lock_guard lock(_mutex);
        // Taken out in one swap, so the log is written without holding up the worker. When several
        // drains were posted, the later ones may find nothing left.
        lines.swap(_lines);
    }
    for (auto& [error, text] : lines) {
        if (error) _log.write_error(text);
        else _log.write_info(text);
    }
}

// ---------------------------------------------------------------------------------------
// Game thread: requests and writes are handed over under the lock and the worker woken.

void PgStore::read_account(const std::string& key, std::function<void(AccountRead)> done) {
    // Shared because both run and refuse need the callback, while only one of them gets to answer.
    auto answer = std::make_shared<std::function<void(AccountRead)>>(std::move(done));
    Request r;
    r.account = key;
    r.run = [this, key, answer](PgConnection& c, bool last_try) {
        AccountRead read;
        // The left join keeps an account without characters: it gives one row whose character id
        // is NULL. An account with two characters gives two rows with the same account record, so
        // that is parsed only once. An unknown key gives no rows.
        PgResult res = c.exec(
            "SELECT a.record, c.id, c.record FROM accounts a LEFT JOIN characters c ON c.account = a.key "
            "WHERE a.key = $1 ORDER BY c.id",
            {key});
        if (res.ok()) {
            read.ok = true;
            std::vector<int64_t> ids;
            for (int i = 0; i < res.rows(); ++i) {
                if (i == 0) read.account = pg_rows::parse_record(res.text(0, 0));
                if (res.is_null(i, 1)) continue;
                // A character whose record cannot be parsed is skipped, and its id is not passed
                // on to the account's list either.
                if (auto ch = pg_rows::parse_record(res.text(i, 2))) {
                    ids.push_back(res.int64(i, 1));
                    read.characters.push_back(std::move(*ch));
                }
            }
            // A damaged account is answered as not ok, which tells it apart from an unknown key:
            // that one is ok with no account.
            if (res.rows() > 0 && !read.account) {
                _line(true, fmt::format("[DB] {} hesabının kaydı okunamadı (bozuk)", key));
                read.account = std::nullopt;
                read.ok = false;
            }
            if (read.account) pg_rows::add_missing_characters(*read.account, ids);
        } else if (!c.is_open() && !last_try) {
            // The first statement after a restart of the database finds the old connection
            // gone; a read may simply be asked again.
            return false;
        }
        // Also reached when the statement failed on a live connection or on the second try; the
        // caller then gets a read whose ok was never set.
        _post([answer, read = std::move(read)]() mutable { (*answer)(std::move(read)); });
        return true;
    };
    r.refuse = [this, answer] { _post([answer] { (*answer)(AccountRead{}); }); };
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(std::move(r));
    }
    _wake.notify_one();
}

void PgStore::insert_account(const std::string& key, json record, std::function<void(Outcome)> done) {
    auto answer = std::make_shared<std::function<void(Outcome)>>(std::move(done));
    Request r;
    r.account = key;
    // Not asked again after a broken connection: the insert may have been stored already.
    r.run = [this, key, answer, row = pg_rows::account_row(key, record)](PgConnection& c, bool) {
        PgResult res = c.exec("INSERT INTO accounts (key, record) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING RETURNING key",
                              {row.key, row.record});
        // DO NOTHING turns an existing key into zero returned rows instead of an error, so one row
        // means stored and none means taken. After unavailable it stays open whether the row was
        // stored.
        Outcome o = !res.ok() ? Outcome::unavailable : res.rows() == 1 ? Outcome::stored : Outcome::taken;
        if (!res.ok()) _line(true, fmt::format("[DB] Hesap yazılamadı: {}", res.error()));
        _post([answer, o] { (*answer)(o); });
        return true;
    };
    r.refuse = [this, answer] { _post([answer] { (*answer)(Outcome::unavailable); }); };
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(std::move(r));
    }
    _wake.notify_one();
}

void PgStore::insert_character(json record, std::function<void(Outcome, json)> done) {
    auto answer = std::make_shared<std::function<void(Outcome, json)>>(std::move(done));
    Request r;
    // Read before the record is moved into the lambda below.
    r.account = record.value("account", std::string());
    r.run = [this, answer, record = std::move(record)](PgConnection& c, bool) mutable {
        Outcome o = Outcome::unavailable;
        // A sequence never takes a number back, so a name that turns out to be taken leaves a gap
        // in the ids.
        PgResult id = c.exec("SELECT nextval('character_ids')");
        if (id.ok() && id.rows() == 1) {
            // Set before the row is built, so that the id column and the id inside the stored JSON
            // agree.
            record["id"] = id.int64(0, 0);
            const pg_rows::CharacterRow row = pg_rows::character_row(record);
            PgResult res = c.exec(
                "INSERT INTO characters (id, account, name_key, record) VALUES ($1, $2, $3, $4) "
                "ON CONFLICT (name_key) DO NOTHING RETURNING id",
                {std::to_string(row.id), row.account, row.name_key, row.record});
            // Only a clash on name_key counts as taken; any other refusal is an error and leaves
            // the outcome unavailable.
            if (res.ok()) o = res.rows() == 1 ? Outcome::stored : Outcome::taken;
            else _line(true, fmt::format("[DB] Karakter yazılamadı: {}", res.error()));
        } else {
            _line(true, fmt::format("[DB] Karakter numarası alınamadı: {}", id.error()));
        }
        _post([answer, o, record = std::move(record)]() mutable { (*answer)(o, std::move(record)); });
        return true;
    };
    // The record itself belongs to run by now, so a refused request hands back an empty JSON
    // value.
    r.refuse = [this, answer] { _post([answer] { (*answer)(Outcome::unavailable, json()); }); };
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(std::move(r));
    }
    _wake.notify_one();
}

void PgStore::write(Changes changes) {
    if (changes.accounts.empty() && changes.characters.empty() && changes.deleted.empty()) return;
    {
        std::lock_guard lock(_mutex);
        // One serial for the whole call. _write_batch() compares it to see whether a row was
        // replaced while its older state was being written.
        const uint64_t serial = ++_serial;
        auto put = [&](RowKey key, Row row) {
            row.serial = serial;
            // A newer state replaces the waiting one in place, so repeated changes of one record
            // cost one row. _rows_per_account must follow when the account differs, or requests
            // would be held back for the wrong one.
            auto it = _rows.find(key);
            if (it != _rows.end()) {
                if (it->second.account != row.account) {
                    if (--_rows_per_account[it->second.account] <= 0) _rows_per_account.erase(it->second.account);
                    ++_rows_per_account[row.account];
                }
                it->second = std::move(row);
                return;
            }
            // Only new keys are refused; replacing a waiting row does not make the map grow. Loss
            // number 1 is logged, then 1001, 2001 and so on.
            if (_rows.size() >= MAX_WAITING_ROWS) {
                // Past the bound the change cannot wait: the loss is counted and said.
                if (_dropped++ % 1000 == 0)
                    _lines.emplace_back(true, fmt::format("[DB] Bekleyen kayıt sınırı dolu; {} değişiklik yazılamadı", _dropped));
                return;
            }
            // Counted first, because the next line moves the row away.
            ++_rows_per_account[row.account];
            _rows.emplace(std::move(key), std::move(row));
        };
        // The leading 0 or 1 keeps an account with key "7" apart from character 7. Updates and
        // deletions of a character share one key, so a character both changed and deleted in one
        // call is left with the deletion alone.
        for (auto& [key, record] : changes.accounts)
            put({0, key}, Row{Kind::account_update, key, 0, std::move(record)});
        for (json& record : changes.characters) {
            const int64_t id = pg_rows::character_id(record);
            std::string account = record.value("account", std::string());
            put({1, std::to_string(id)}, Row{Kind::character_update, std::move(account), id, std::move(record)});
        }
        for (size_t i = 0; i < changes.deleted.size(); ++i) {
            const int64_t id = changes.deleted[i];
            // The two lists run in parallel by index; a deletion without a matching account is
            // counted under an empty name.
            std::string account = i < changes.deleted_accounts.size() ? changes.deleted_accounts[i] : std::string();
            put({1, std::to_string(id)}, Row{Kind::character_delete, std::move(account), id, json()});
        }
        _rows_waiting = _rows.size();
    }
    _wake.notify_one();
}

void PgStore::when_written(const std::string& account, std::function<void(bool)> done) {
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    Request r;
    r.account = account;
    // Served only once the account has no rows waiting: they are committed by then.
    r.run = [this, answer](PgConnection&, bool) {
        // The answer needs no statement, but the request is still refused with false when there is
        // no connection.
        _post([answer] { (*answer)(true); });
        return true;
    };
    r.refuse = [this, answer] { _post([answer] { (*answer)(false); }); };
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(std::move(r));
    }
    _wake.notify_one();
}

// ---------------------------------------------------------------------------------------
// The worker.

bool PgStore::_connect() {
    // Called by the worker without the lock, because opening a connection can take seconds.
    // _reported_down limits an outage to one line, however many attempts fail, and lets the
    // recovery be told once.
    if (_conn->is_open()) return true;
    if (_conn->open(_conninfo)) {
        // A database made anew while the server ran gets its tables again.
        const pg_schema::Outcome schema = pg_schema::prepare(*_conn);
        if (schema.ok) {
            if (_reported_down) _line(false, "[DB] PostgreSQL bağlantısı yeniden kuruldu");
            _reported_down = false;
            return true;
        }
        if (!_reported_down) _line(true, fmt::format("[DB] Veritabanı kullanılamıyor: {}", schema.message));
        _reported_down = true;
        // Closed so that the next round does not take a connection with unusable tables for a good
        // one at the test above.
        _conn->close();
        return false;
    }
    if (!_reported_down)
        _line(true, fmt::format("[DB] PostgreSQL'e ulaşılamıyor ({}): {}; yeniden deneniyor", _shown, _conn->error()));
    _reported_down = true;
    return false;
}

void PgStore::_run() {
    std::unique_lock lock(_mutex);
    // The maximum stands for "not set"; the deadline is fixed in the first round that sees
    // _stopping, so later rounds do not push it back.
    auto stop_by = std::chrono::steady_clock::time_point::max();
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || !_requests.empty() || !_rows.empty(); });
        if (_stopping) {
            if (stop_by == std::chrono::steady_clock::time_point::max())
                stop_by = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(STOP_FLUSH_S * 1000.0));
            // The deadline is looked at between rounds only, so a statement in progress is not cut
            // short.
            if (_rows.empty() || std::chrono::steady_clock::now() >= stop_by) break;
        }
        lock.unlock();
        // The lock is released so that the game thread can go on queueing during the attempt.
        const bool up = _connect();
        lock.lock();
        if (!up) {
            // Requests get their answer now: nothing that needs the database waits for it.
            std::deque<Request> refused;
            // Takes all requests, also those held back by waiting rows; ones that arrive during
            // the refusals stay for the next round.
            refused.swap(_requests);
            lock.unlock();
            for (Request& r : refused) r.refuse();
            lock.lock();
            _note_waiting();
            // A new request ends the pause early and so brings a fresh attempt at once; new rows
            // alone do not. When stopping, the pause ends early only if nothing is left to write.
            _wake.wait_for(lock, std::chrono::milliseconds(static_cast<int64_t>(RECONNECT_DELAY_S * 1000.0)),
                           [this] { return !_requests.empty() || (_stopping && _rows.empty()); });
            continue;
        }
        // Requests go first so that a batch does not delay them. One held back by its account's
        // rows gets its turn in a later round, after those rows are gone.
        _serve_requests(lock);
        _write_batch(lock);
    }
    const size_t left = _rows.size();
    // Must come before _line(), which takes the same lock.
    lock.unlock();
    if (left > 0) _line(true, fmt::format("[DB] {} kayıt veritabanına yazılamadan kapatıldı", left));
    _conn->close();
}

void PgStore::_serve_requests(std::unique_lock<std::mutex>& lock) {
    // A request waits while its account has rows waiting, so that it reads what was written.
    for (auto it = _requests.begin(); it != _requests.end();) {
        // Entries are erased when their count reaches 0, so being present means that rows are
        // waiting.
        if (_rows_per_account.count(it->account)) {
            ++it;
            continue;
        }
        // Moved out and erased before unlocking: once the lock is released, the game thread may
        // append to the deque and make the iterator invalid.
        Request r = std::move(*it);
        it = _requests.erase(it);
        lock.unlock();
        bool answered = true;
        if (_conn->is_open()) answered = r.run(*_conn, r.retried);
        else r.refuse();
        lock.lock();
        if (!answered) {
            // Passed to run as last_try the next time, so a read is repeated at most once.
            r.retried = true;
            _requests.push_front(std::move(r));
            break;  // a new connection first
        }
        it = _requests.begin();  // the deque may have grown meanwhile
        // The remaining requests stay queued for the next round, which begins with _connect().
        if (!_conn->is_open()) break;
    }
}

void PgStore::_write_batch(std::unique_lock<std::mutex>& lock) {
    if (_rows.empty()) return;
    std::vector<Row> batch;
    std::vector<RowKey> keys;
    for (auto it = _rows.begin(); it != _rows.end() && batch.size() < BATCH_ROWS; ++it) {
        keys.push_back(it->first);
        // Copied, not moved: the rows stay in the map until they are stored, so a failure loses
        // nothing and their accounts' requests remain held back.
        batch.push_back(it->second);
    }
    lock.unlock();
    bool stored = _store_rows(batch, false);
    // A row the database refuses for itself (not for being away) would block every other:
    // one by one, the refused ones are said and dropped.
    if (!stored && _conn->is_open()) stored = _store_rows(batch, true);
    lock.lock();
    if (!stored) {
        _note_waiting();
        lock.unlock();
        // Away: the worker tries again after the delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.lock();
        return;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        auto it = _rows.find(keys[i]);
        // If a row was copied with serial 7 and write() replaced it with serial 8 during the
        // transaction, the newer one stays for a later batch.
        if (it == _rows.end() || it->second.serial != batch[i].serial) continue;  // newer state waits
        if (--_rows_per_account[it->second.account] <= 0) _rows_per_account.erase(it->second.account);
        _rows.erase(it);
    }
    _rows_waiting = _rows.size();
    // Said only if _note_waiting() had reported a backlog; resetting the number lets the next
    // backlog be reported from its first row.
    if (_rows.empty() && _logged_waiting > 0) {
        _lines.emplace_back(false, "[DB] Bekleyen kayıtların hepsi yazıldı");
        _post([this] { drain_log(); });
        _logged_waiting = 0;
    }
}

// Runs without the lock, on the batch's copies. Updates never insert, so a row whose record is no
// longer in the table matches nothing and still counts as stored. Writing the same batch twice
// leaves the same state, which makes a retry after a half-finished attempt harmless.
bool PgStore::_store_rows(const std::vector<Row>& rows, bool one_by_one) {
    auto run = [this](const Row& r) {
        switch (r.kind) {
            case Kind::account_update:
                return _conn->exec("UPDATE accounts SET record = $2 WHERE key = $1", {r.account, pg_rows::record_text(r.record)});
            case Kind::character_update:
                return _conn->exec("UPDATE characters SET record = $2 WHERE id = $1",
                                   {std::to_string(r.id), pg_rows::record_text(r.record)});
            case Kind::character_delete:
                break;
        }
        return _conn->exec("DELETE FROM characters WHERE id = $1", {std::to_string(r.id)});
    };
    if (one_by_one) {
        // Without BEGIN each statement commits by itself, so a refused row does not undo its
        // neighbours. False is returned only when the connection is lost.
        for (const Row& r : rows) {
            PgResult res = run(r);
            if (res.ok()) continue;
            if (!_conn->is_open()) return false;
            _line(true, fmt::format("[DB] Kayıt reddedildi ve atlandı ({} {}): {}", r.account, r.id, res.error()));
        }
        return true;
    }
    // One statement per kind, over arrays bound as parameters, in one transaction.
    std::vector<std::string> account_keys, account_records, char_ids, char_records, gone;
    // Keys and records go into parallel arrays that unnest pairs by position, so both must be
    // filled together. Each key occurs once in a batch, so no record is updated from two rows.
    for (const Row& r : rows) {
        switch (r.kind) {
            case Kind::account_update:
                account_keys.push_back(r.account);
                account_records.push_back(pg_rows::record_text(r.record));
                break;
            case Kind::character_update:
                char_ids.push_back(std::to_string(r.id));
                char_records.push_back(pg_rows::record_text(r.record));
                break;
            case Kind::character_delete:
                gone.push_back(std::to_string(r.id));
                break;
        }
    }
    if (!_conn->run("BEGIN")) return false;
    auto step = [this](bool any, const char* sql, const std::vector<std::optional<std::string>>& params) {
        // A kind without rows counts as done. The && chain below stops at the first failure,
        // because PostgreSQL refuses further statements in a failed transaction until ROLLBACK.
        return !any || _conn->exec(sql, params).ok();
    };
    const bool ok =
        step(!account_keys.empty(),
             "UPDATE accounts SET record = u.record FROM unnest($1::text[], $2::text[]) AS u(key, record) "
             "WHERE accounts.key = u.key",
             {PgConnection::array_literal(account_keys), PgConnection::array_literal(account_records)}) &&
        step(!char_ids.empty(),
             "UPDATE characters SET record = u.record FROM unnest($1::bigint[], $2::text[]) AS u(id, record) "
             "WHERE characters.id = u.id",
             {PgConnection::array_literal(char_ids), PgConnection::array_literal(char_records)}) &&
        step(!gone.empty(), "DELETE FROM characters WHERE id = ANY($1::bigint[])", {PgConnection::array_literal(gone)});
    if (!ok) {
        _conn->run("ROLLBACK");
        return false;
    }
    return _conn->run("COMMIT");
}

void PgStore::_note_waiting() {
    // Under the lock.
    const size_t n = _rows.size();
    // After a line at 5 waiting rows the next comes at 10 or more, then at twice the number
    // reported there. With nothing reported yet, one row is enough.
    if (n < std::max(FIRST_WAITING_LINE, _logged_waiting * 2)) return;
    _logged_waiting = n;
    _lines.emplace_back(true, fmt::format("[DB] {} kayıt veritabanını bekliyor; bağlantı dönünce yazılacak", n));
    _post([this] { drain_log(); });
}

}  // namespace talvor
