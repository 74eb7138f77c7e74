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
// The token is never logged; the URL is logged without any user-info part. Time is read
// through the loop's clock and timers, so tests drive the retries with a ManualClock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/events/signal.h"
#include "engine/http/http_requester.h"
#include "engine/io/environment.h"
#include "engine/io/log_sink.h"
#include "engine/loop/frame_loop.h"

namespace talvor {

class CloudStore {
public:
    static constexpr double RETRY_DELAY = 3.0;
    static constexpr double REQUEST_TIMEOUT = 15.0;

    // Where the store's lines go, one line each without the trailing newline.
    using LogSink = talvor::LogSink;
    // Informational lines to standard output, errors to the error output.
    static LogSink standard_log();

    struct Options {
        std::string base_url;  // one trailing "/" is removed
        std::string token;
        double request_timeout = REQUEST_TIMEOUT;
        LogSink log = standard_log();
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
    void save_db(std::string text);
    // For the stop: a newer document waiting behind an upload under way goes at once, and the
    // upload it replaces is dropped.
    void send_newest_now();
    void heartbeat(int64_t players);

    // The stored document, or the empty text when the service holds none.
    Signal<const std::string&> loaded;

    const std::string& base_url() const { return _base_url; }
    bool save_in_flight() const { return _save_in_flight; }
    bool beat_in_flight() const { return _beat_in_flight; }
    bool has_pending_save() const { return _pending_save.has_value(); }
    const std::string& in_flight_body() const { return _in_flight_body; }
    // Every document handed to save_db is stored or was replaced by a newer stored one: nothing
    // under way, nothing waiting. A server that stops waits for this (for a bounded time).
    bool all_saved() const { return !_save_in_flight && !_pending_save; }

private:
    std::vector<std::string> _headers() const;
    void _on_load_done(const HttpResponse& r);
    void _on_save_done(const HttpResponse& r);
    void _flush();
    void _requeue();
    void _after_retry_delay(std::function<void()> fn);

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
    std::set<FrameLoop::TimerId> _timers;
    ConnectionSet _connections;
};

}  // namespace talvor
