// The record store's account leases: which process holds each account's live session.
#include <fmt/format.h>

#include "server/pg_connection.h"
#include "server/pg_store.h"

namespace talvor {

namespace {

// Process ids are unsigned 64-bit; the column is a signed bigint holding the same bits.
std::string process_text(uint64_t process) { return std::to_string(static_cast<int64_t>(process)); }

std::string seconds_text(double seconds) { return fmt::format("{:.3f}", seconds); }

}  // namespace

void PgStore::_queue(Request r) {
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(std::move(r));
    }
    _wake.notify_one();
}

void PgStore::take_lease(const std::string& account, uint64_t process, double seconds,
                         std::function<void(LeaseTaken)> done) {
    auto answer = std::make_shared<std::function<void(LeaseTaken)>>(std::move(done));
    Request r;
    r.account = account;
    r.run = [this, account, process, seconds, answer](PgConnection& c, bool) {
        // The first statement makes the row or locks the one there, so no release can delete it
        // before the read below: two takes at once are ordered, and the later one reads what
        // the earlier one wrote.
        LeaseTaken t;
        const bool ok =
            c.run("BEGIN") &&
            c.exec("INSERT INTO account_leases (account, process, serial, expires) VALUES ($1, 0, 0, '-infinity') "
                   "ON CONFLICT (account) DO UPDATE SET process = account_leases.process",
                   {account})
                .ok();
        PgResult before;
        if (ok)
            before = c.exec(
                "SELECT process, serial, expires > clock_timestamp() FROM account_leases WHERE account = $1 FOR UPDATE",
                {account});
        PgResult after;
        if (before.ok() && before.rows() == 1)
            after = c.exec(
                "UPDATE account_leases SET process = $2, serial = serial + 1, "
                "expires = clock_timestamp() + $3::double precision * interval '1 second' "
                "WHERE account = $1 RETURNING serial",
                {account, process_text(process), seconds_text(seconds)});
        if (after.ok() && after.rows() == 1 && c.run("COMMIT")) {
            t.ok = true;
            t.serial = after.int64(0, 0);
            if (before.text(0, 2) == "t") {
                t.previous = static_cast<uint64_t>(before.int64(0, 0));
                t.previous_serial = before.int64(0, 1);
            }
        } else {
            if (c.is_open()) c.run("ROLLBACK");
            _line(true, fmt::format("[DB] {} hesabının oturum kaydı alınamadı: {}", account, c.error()));
        }
        _post([answer, t] { (*answer)(t); });
        return true;
    };
    r.refuse = [this, answer] { _post([answer] { (*answer)(LeaseTaken{}); }); };
    _queue(std::move(r));
}

void PgStore::renew_leases(uint64_t process, std::vector<std::string> accounts, double seconds) {
    if (accounts.empty()) return;
    Request r;
    r.run = [process, seconds, accounts = std::move(accounts)](PgConnection& c, bool) {
        c.exec("UPDATE account_leases SET expires = clock_timestamp() + $3::double precision * interval '1 second' "
               "WHERE process = $1 AND account = ANY($2::text[])",
               {process_text(process), PgConnection::array_literal(accounts), seconds_text(seconds)});
        return true;
    };
    // Away: the next renewal tries again; a lease that lapses meanwhile is only taken by a
    // newer login, which is what it is for.
    r.refuse = [] {};
    _queue(std::move(r));
}

void PgStore::release_lease(const std::string& account, uint64_t process, int64_t serial) {
    Request r;
    r.account = account;
    r.run = [account, process, serial](PgConnection& c, bool) {
        c.exec("DELETE FROM account_leases WHERE account = $1 AND process = $2 AND serial = $3",
               {account, process_text(process), std::to_string(serial)});
        return true;
    };
    r.refuse = [] {};  // it expires on its own
    _queue(std::move(r));
}

}  // namespace talvor
