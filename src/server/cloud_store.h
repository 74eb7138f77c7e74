// The server's client of a remote record service, used instead of the local record store when
// TLV_API_URL and TLV_API_TOKEN are both set:
//
//   GET  <base>/db          the database document (404: nothing stored yet)
//   PUT  <base>/db          the whole document after every change; only 200 counts as stored
//   POST <base>/heartbeat   {"players": n} once a minute; the answer is not examined
//
// Every request carries "Authorization: Bearer <token>" and "Content-Type: application/json".
// The download is retried every RETRY_DELAY until it gets 200 or 404, then `loaded` is raised
// once. Uploads run one at a time with only the newest document waiting; a failed body is
// retried after RETRY_DELAY unless a newer document already waits, since that one holds the
// whole database too. At the stop, send_newest_now() drops an upload under way when a newer
// document waits behind it, so the last document never waits out a slow one's time-out. A
// heartbeat due while one is under way is skipped.
//
// A save hands over only what changed (save_changes, a RecordChanges); the store keeps the
// serialised text of every record (RecordDocument) and assembles the whole document from them,
// so the game thread's share grows with the changes, never with the realm. With `background`
// the serialising and assembling run on the store's thread "talvor-bulut" (change sets waiting
// there are taken together, one document for all of them) and the document comes back to the
// loop thread as a message; without it they run inside save_changes (tests).
//
// An upload may take as long as its size needs: REQUEST_TIMEOUT plus the time at
// MIN_UPLOAD_BYTES_PER_S, so that a large realm's document is not cut off after a fixed time.
//
// The token is never logged; the URL is logged without any user-info part. Time is read
// through the loop's clock and timers, so tests drive the retries with a ManualClock.
//
// Lives on the loop thread; only the assembler's RecordDocument lives on "talvor-bulut", fed
// through a locked queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "engine/events/signal.h"
#include "engine/http/http_requester.h"
#include "engine/io/environment.h"
#include "engine/io/log_sink.h"
#include "engine/loop/frame_loop.h"
#include "server/record_changes.h"
#include "server/record_document.h"

namespace talvor {

class CloudStore {
public:
    static constexpr double RETRY_DELAY = 3.0;
    static constexpr double REQUEST_TIMEOUT = 15.0;
    // The slowest upload the time-outs allow for (16 Mbit/s).
    static constexpr double MIN_UPLOAD_BYTES_PER_S = 2'000'000.0;

    // Where the store's lines go, one line each without the trailing newline.
    using LogSink = talvor::LogSink;
    // Informational lines to standard output, errors to the error output.
    static LogSink standard_log();

    struct Options {
        std::string base_url;  // one trailing "/" is removed
        std::string token;
        double request_timeout = REQUEST_TIMEOUT;
        LogSink log = standard_log();
        // Serialise and assemble on the store's own thread instead of inside save_changes.
        bool background = false;
    };
    // TLV_API_URL and TLV_API_TOKEN as they are now in `env`.
    static Options options_from_environment(const io::EnvLookup& env = io::process_env);

    // True when TLV_API_URL and TLV_API_TOKEN are both present and non-empty.
    static bool is_configured(const io::EnvLookup& env = io::process_env);
    static bool is_configured(std::string_view base_url, std::string_view token);

    // The URL with any "user:password@" part removed, for log lines.
    static std::string redact_url(std::string_view url);

    // Writes "[Bulut] Kayıt deposu: <base URL>" and is ready for requests.
    CloudStore(FrameLoop& loop, Options options);
    ~CloudStore();
    CloudStore(const CloudStore&) = delete;
    CloudStore& operator=(const CloudStore&) = delete;

    void load_db();
    // Uploads this document (the newest replaces any waiting one).
    void save_db(std::string text);
    // Replaces every record the store keeps by `all` (AccountDatabase::all_records() after a
    // load); nothing is uploaded.
    void seed(RecordChanges all);
    // Applies the changes to the kept records and uploads the document they make.
    void save_changes(RecordChanges changes);
    // Runs `work` with the kept records where they live (the store's thread with `background`),
    // then `done` on the loop thread; in order with the change sets. For work as large as the
    // realm, such as reading the downloaded document.
    void run_with_records(std::function<void(RecordDocument&)> work, std::function<void()> done);
    // For the stop: a newer document waiting behind an upload under way goes at once, and the
    // upload it replaces is dropped.
    void send_newest_now();
    void heartbeat(int64_t players);

    // How long an upload of `bytes` may take: the request time-out plus the time at the slowest
    // rate allowed for; 0 (no limit) stays 0.
    static double upload_allowance(size_t bytes, double request_timeout = REQUEST_TIMEOUT);
    // The size of the newest document known (waiting, under way or last stored).
    size_t newest_document_bytes() const { return _newest_bytes; }

    // The stored document, or the empty text when the service holds none; a listener may take
    // the text (move it out) instead of copying a large document.
    Signal<std::string&> loaded;

    const std::string& base_url() const { return _base_url; }
    bool save_in_flight() const { return _save_in_flight; }
    bool beat_in_flight() const { return _beat_in_flight; }
    bool has_pending_save() const { return _pending_save.has_value(); }
    const std::string& in_flight_body() const { return _in_flight_body; }
    // Every document handed to save_db is stored or was replaced by a newer stored one: nothing
    // under way, nothing waiting. A server that stops waits for this (for a bounded time).
    bool all_saved() const { return !_save_in_flight && !_pending_save && _assembling == 0; }
    // Change sets handed over whose document has not come back yet.
    size_t assembling() const { return _assembling; }

private:
    std::vector<std::string> _headers() const;
    void _on_load_done(HttpResponse& r);
    void _on_save_done(const HttpResponse& r);
    void _flush();
    void _requeue();
    void _after_retry_delay(std::function<void()> fn);
    // A document to upload; `spare` is a copy made off the loop thread, kept for a resend so
    // that the body itself moves into the request.
    void _offer(std::string text, std::optional<std::string> spare);
    struct Job {
        bool seed = false;
        RecordChanges changes;
        std::function<void(RecordDocument&)> work;  // instead of the changes when set
        std::function<void()> done;
    };
    void _submit(Job job);
    void _run_assembler();

    FrameLoop& _loop;
    LogSink _log;
    std::string _base_url;
    std::string _token;
    HttpRequester _load_http;
    HttpRequester _save_http;
    HttpRequester _beat_http;
    bool _save_in_flight = false;
    std::string _in_flight_body;
    bool _beat_in_flight = false;
    // Nothing waits when empty; an optional so that even an empty text is a document.
    std::optional<std::string> _pending_save;
    std::optional<std::string> _pending_spare;
    double _request_timeout = REQUEST_TIMEOUT;
    size_t _newest_bytes = 0;
    bool _send_newest_at_once = false;  // set by send_newest_now: the stop is under way
    size_t _assembling = 0;

    // The records' texts: used on the loop thread without `background`, on the assembler with it.
    RecordDocument _document;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::mutex _jobs_mutex;
    std::condition_variable _jobs_wake;
    std::deque<Job> _jobs;       // guarded by _jobs_mutex
    bool _stop_assembler = false;  // guarded by _jobs_mutex
    std::thread _assembler;
    std::set<FrameLoop::TimerId> _timers;
    ConnectionSet _connections;
};

}  // namespace talvor
