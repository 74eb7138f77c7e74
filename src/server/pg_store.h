// PgStore: the record store in PostgreSQL, for realms that outgrow one process's memory
// (chosen by TLV_DATABASE_URL). It owns one connection and one thread of its own; the game
// thread never waits on the database. Requests go to the store's thread as messages and their
// answers come back as messages that the loop delivers on the game thread, with its other I/O.
//
//   store.read_account("ali", [](PgStore::AccountRead r) { ... on the game thread ... });
//
// Two kinds of work:
//   requests  a read, or a write the database must decide (a new account, a new character):
//             answered once; while the database cannot be reached they are answered at once
//             with `unavailable`, never held.
//   writes    changed records (updates and deletions): they wait, coalesced per record (only
//             its newest state), in a bounded table, and are retried until stored; a request
//             about an account waits for that account's own writes, so a read never sees a
//             record older than one written before it.
//
// Lines go to the log sink on the game thread (or at the destructor): "[DB] …". The
// connection text's password is never written anywhere.
//
// Thread: made, used and destroyed on the game thread; its worker is private.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/io/environment.h"
#include "engine/io/log_sink.h"

namespace talvor {

class FrameLoop;
class PgConnection;

class PgStore {
public:
    // Rows (distinct records) that may wait for the database; beyond it changes of further
    // records are dropped, counted, with a line.
    static constexpr size_t MAX_WAITING_ROWS = 1'000'000;
    // Rows per transaction while writing.
    static constexpr size_t BATCH_ROWS = 500;
    static constexpr double RECONNECT_DELAY_S = 1.0;
    // The destructor's last chance for rows still waiting.
    static constexpr double STOP_FLUSH_S = 10.0;

    enum class Outcome { stored, taken, unavailable };

    struct AccountRead {
        bool ok = false;                        // false: the database could not be asked
        std::optional<nlohmann::json> account;  // nothing: no such account
        std::vector<nlohmann::json> characters;
    };

    // What changed since the last save, as copies.
    struct Changes {
        std::vector<std::pair<std::string, nlohmann::json>> accounts;  // key, record
        std::vector<nlohmann::json> characters;                        // records
        std::vector<int64_t> deleted;                                  // character ids
        // The account of each deleted id (for ordering reads behind it).
        std::vector<std::string> deleted_accounts;
    };

    // TLV_DATABASE_URL in `env`; empty when unset.
    static std::string url_from_environment(const io::EnvLookup& env);

    PgStore(FrameLoop& loop, std::string conninfo, LogSink log);
    ~PgStore();
    PgStore(const PgStore&) = delete;
    PgStore& operator=(const PgStore&) = delete;

    void read_account(const std::string& key, std::function<void(AccountRead)> done);
    // `taken` when an account with the key exists.
    void insert_account(const std::string& key, nlohmann::json record, std::function<void(Outcome)> done);
    // The record's id is given by the database's sequence; `taken` when the case-folded name
    // is someone's already. The answer carries the record as stored.
    void insert_character(nlohmann::json record, std::function<void(Outcome, nlohmann::json)> done);
    void write(Changes changes);
    // Answers true once every change of the account handed over so far is stored (it waits
    // behind them as a read does), false when the database cannot be reached.
    void when_written(const std::string& account, std::function<void(bool)> done);

    // Leases: one live session per account in the realm. The database decides who holds an
    // account; each take raises the lease's serial, so a holder can tell an older take from a
    // newer one. Expiry is by the database's clock.
    struct LeaseTaken {
        bool ok = false;              // false: the database could not be asked
        int64_t serial = 0;           // this take's serial
        uint64_t previous = 0;        // the process that held a live lease before (0: none)
        int64_t previous_serial = 0;
    };
    void take_lease(const std::string& account, uint64_t process, double seconds, std::function<void(LeaseTaken)> done);
    // One statement for all of a process's leases, answered with nothing.
    void renew_leases(uint64_t process, std::vector<std::string> accounts, double seconds);
    // Gone only while it is still this take's: a newer take by anyone stands.
    void release_lease(const std::string& account, uint64_t process, int64_t serial);

    // Rows handed over and not yet stored (game thread or any).
    size_t rows_waiting() const { return _rows_waiting.load(); }
    bool all_written() const { return _rows_waiting.load() == 0; }
    // Writes the lines the worker has made; the loop's posts do this on their own.
    void drain_log();

private:
    enum class Kind { account_update, character_update, character_delete };
    struct Row {
        Kind kind;
        std::string account;
        int64_t id = 0;
        nlohmann::json record;
        uint64_t serial = 0;  // which hand-over it came with: only that one's store clears it
    };
    struct Request {
        std::string account;
        // On the worker; posts its answer and is true, or is false (nothing answered) when the
        // connection broke under it and it may be tried once more on a new one.
        std::function<bool(PgConnection&, bool last_try)> run;
        bool retried = false;
        std::function<void()> refuse;            // on the worker when the database is away
    };
    using RowKey = std::pair<int, std::string>;  // kind group (0 account, 1 character), key

    void _queue(Request r);
    void _run();
    bool _connect();
    void _serve_requests(std::unique_lock<std::mutex>& lock);
    void _write_batch(std::unique_lock<std::mutex>& lock);
    bool _store_rows(const std::vector<Row>& rows, bool one_by_one);
    void _post(std::function<void()> fn);
    void _line(bool error, std::string text);
    void _note_waiting();

    FrameLoop& _loop;
    std::string _conninfo;
    std::string _shown;  // the connection text without its password
    LogSink _log;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    std::unique_ptr<PgConnection> _conn;  // worker only
    bool _reported_down = false;          // worker only
    size_t _logged_waiting = 0;           // worker only
    uint64_t _dropped = 0;                // under _mutex

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::deque<Request> _requests;
    std::map<RowKey, Row> _rows;
    std::unordered_map<std::string, int> _rows_per_account;
    uint64_t _serial = 0;
    std::atomic<size_t> _rows_waiting{0};
    std::vector<std::pair<bool, std::string>> _lines;  // under _mutex
    std::thread _worker;
};

}  // namespace talvor
