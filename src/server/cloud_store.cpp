/*
 * Fetches the record database from a remote HTTP service and sends the whole of it back as records
 * change. Change sets are applied to the kept record texts, either in place or on the assembler
 * thread, which posts its result to the loop. The assembled text enters a single waiting slot
 * through _offer; _flush moves it into a PUT when none is under way, and the completion handler
 * flushes again or requeues the failed body. Download, upload and heartbeat have a requester each,
 * so that one can run beside another.
 */
#include "server/cloud_store.h"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace talvor {

namespace {

// The whole database comes down in one answer; the requester's default limit suits small
// answers, not a database of a few hundred thousand records.
constexpr size_t MAX_DOCUMENT_BYTES = size_t{2} << 30;

}  // namespace

CloudStore::LogSink CloudStore::standard_log() { return LogSink::standard(); }

CloudStore::Options CloudStore::options_from_environment(const io::EnvLookup& env) {
    Options options;
    options.base_url = io::env_or(env, "TLV_API_URL", "");
    options.token = io::env_or(env, "TLV_API_TOKEN", "");
    return options;
}

bool CloudStore::is_configured(const io::EnvLookup& env) {
    const Options options = options_from_environment(env);
    return is_configured(options.base_url, options.token);
}

bool CloudStore::is_configured(std::string_view base_url, std::string_view token) {
    return !base_url.empty() && !token.empty();
}

std::string CloudStore::redact_url(std::string_view url) {
    std::string out(url);
    const size_t scheme = out.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    // The last "@" of the range counts, since a password may hold one itself. With end at 0 the
    // subtraction would wrap round, hence the test.
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) out.erase(start, at + 1 - start);
    return out;
}

CloudStore::CloudStore(FrameLoop& loop, Options options)
    : _loop(loop),
      _log(std::move(options.log)),
      _base_url(std::move(options.base_url)),
      _token(std::move(options.token)),
      _load_http(loop),
      _save_http(loop),
      _beat_http(loop),
      _request_timeout(options.request_timeout) {
    // The request paths bring their own leading slash, which would double one left here.
    if (!_base_url.empty() && _base_url.back() == '/') _base_url.pop_back();
    // For uploads _flush replaces this with an allowance that grows with the body.
    for (HttpRequester* http : {&_load_http, &_save_http, &_beat_http}) http->set_timeout(options.request_timeout);
    _load_http.set_max_body_bytes(MAX_DOCUMENT_BYTES);
    _connections += _load_http.on_completed([this](HttpResponse& r) { _on_load_done(r); });
    _connections += _save_http.on_completed([this](const HttpResponse& r) { _on_save_done(r); });
    _connections += _beat_http.on_completed([this](const HttpResponse&) { _beat_in_flight = false; });
    if (_log.info) _log.info(fmt::format("[Bulut] Kayıt deposu: {}", redact_url(_base_url)));
    // Started last, when every member the thread uses has been constructed.
    if (options.background) _assembler = std::thread([this] { _run_assembler(); });
}

// Pending retries capture this, so they are cancelled. The join must come before the members go,
// because the thread works on _document and the queue. Jobs still queued are dropped, as the
// assembler tests the stop flag before it takes any; a caller that needs them stored waits for
// all_saved() first.
CloudStore::~CloudStore() {
    for (FrameLoop::TimerId id : _timers) _loop.cancel(id);
    if (_assembler.joinable()) {
        {
            // Set under the mutex so that the change cannot slip between the assembler's test of
            // the flag and its going to sleep, which would leave the join waiting.
            std::lock_guard lock(_jobs_mutex);
            _stop_assembler = true;
        }
        _jobs_wake.notify_one();
        _assembler.join();
    }
}

std::vector<std::string> CloudStore::_headers() const {
    return {"Authorization: Bearer " + _token, "Content-Type: application/json"};
}

void CloudStore::_after_retry_delay(std::function<void()> fn) {
    // The id is known only after after() returns, so the callback looks it up by a shared slot.
    auto slot = std::make_shared<FrameLoop::TimerId>(0);
    *slot = _loop.after(RETRY_DELAY, [this, slot, fn = std::move(fn)] {
        _timers.erase(*slot);
        fn();
    });
    _timers.insert(*slot);
}

// --- download ---

void CloudStore::load_db() {
    if (_load_http.busy()) return;
    if (_load_http.request(_base_url + "/db", HttpMethod::GET, _headers()) != HttpStart::OK) {
        _after_retry_delay([this] { load_db(); });
    }
}

void CloudStore::_on_load_done(HttpResponse& r) {
    if (r.result == http_result::OK && r.status == 200) {
        loaded.emit(r.body);
        return;
    }
    if (r.result == http_result::OK && r.status == 404) {
        std::string none;
        loaded.emit(none);
        return;
    }
    if (_log.error)
        _log.error(fmt::format("[Bulut] Kayıtlar okunamadı (sonuç {}, HTTP {}), tekrar denenecek",
                               http_result_text(r.result), r.status));
    _after_retry_delay([this] { load_db(); });
}

// --- upload ---

void CloudStore::save_db(std::string text) { _offer(std::move(text), std::nullopt); }

void CloudStore::seed(RecordChanges all) {
    if (_assembler.joinable()) {
        Job job;
        job.seed = true;
        job.changes = std::move(all);
        _submit(std::move(job));
        return;
    }
    _document.clear();
    _document.apply(all);
}

void CloudStore::save_changes(RecordChanges changes) {
    if (_assembler.joinable()) {
        Job job;
        job.changes = std::move(changes);
        _submit(std::move(job));
        return;
    }
    _document.apply(changes);
    save_db(_document.assemble());
}

void CloudStore::run_with_records(std::function<void(RecordDocument&)> work, std::function<void()> done) {
    if (_assembler.joinable()) {
        Job job;
        job.work = std::move(work);
        job.done = std::move(done);
        _submit(std::move(job));
        return;
    }
    work(_document);
    done();
}

// The count rises here and falls in the message posted back by the assembler, so all_saved() stays
// false while a change set is on the other thread. Both happen on the loop thread, so the counter
// needs no lock.
void CloudStore::_submit(Job job) {
    ++_assembling;
    {
        std::lock_guard lock(_jobs_mutex);
        _jobs.push_back(std::move(job));
    }
    _jobs_wake.notify_one();
}

void CloudStore::_run_assembler() {
    pthread_setname_np(pthread_self(), "talvor-bulut");
    std::unique_lock lock(_jobs_mutex);
    for (;;) {
        _jobs_wake.wait(lock, [this] { return _stop_assembler || !_jobs.empty(); });
        if (_stop_assembler) return;
        // Everything waiting up to a job with work of its own goes into one document: only the
        // newest is ever uploaded.
        std::deque<Job> jobs;
        // With A, B, W, C waiting, where W has work of its own, the batches are {A, B}, {W} and
        // {C}. W runs alone because a batch has room for one `done`, and because the changes
        // before and after it must keep their order.
        while (!_jobs.empty()) {
            const bool own_work = static_cast<bool>(_jobs.front().work);
            if (own_work && !jobs.empty()) break;
            jobs.push_back(std::move(_jobs.front()));
            _jobs.pop_front();
            if (own_work) break;
        }
        // Released for the slow part, so that _submit on the loop thread does not wait for a
        // document to be assembled.
        lock.unlock();
        bool changed = false;
        std::function<void()> done;
        for (Job& job : jobs) {
            if (job.work) {
                job.work(_document);
                done = std::move(job.done);
                continue;
            }
            if (job.seed) _document.clear();
            _document.apply(job.changes);
            // A batch of nothing but seeds uploads nothing; a seed followed by changes does.
            changed = changed || !job.seed;
        }
        std::optional<std::string> text, spare;
        if (changed) {
            text = _document.assemble();
            spare = *text;
        }
        const size_t count = jobs.size();
        jobs.clear();  // the copies are freed here, not on the loop thread
        // The message may be run after the store is gone; the weak pointer has then expired and no
        // member is touched. The count is lowered in the same call that offers the text, so
        // all_saved() has no gap in which the document is in neither place.
        boost::asio::post(_loop.io(), [this, alive = std::weak_ptr<bool>(_alive), count, text = std::move(text),
                                       spare = std::move(spare), done = std::move(done)]() mutable {
            if (alive.expired()) return;
            _assembling -= count;
            if (done) done();
            if (text) _offer(std::move(*text), std::move(spare));
        });
        lock.lock();
    }
}

// Text and spare are replaced together: a save without a spare clears the old one, which would
// otherwise be resent in place of the newer text.
void CloudStore::_offer(std::string text, std::optional<std::string> spare) {
    _newest_bytes = text.size();
    _pending_save = std::move(text);
    _pending_spare = std::move(spare);
    // At the stop a document that comes after send_newest_now goes at once as well.
    if (_send_newest_at_once && _save_in_flight) {
        _save_http.cancel();
        _save_in_flight = false;
    }
    _flush();
}

void CloudStore::send_newest_now() {
    _send_newest_at_once = true;
    // Without a waiting document the one under way is the newest: it keeps its chance.
    if (!_pending_save || !_save_in_flight) return;
    _save_http.cancel();
    _save_in_flight = false;
    _flush();
}

// With the default time-out a body of 20,000,000 bytes gets 15 + 10 = 25 seconds.
double CloudStore::upload_allowance(size_t bytes, double request_timeout) {
    if (request_timeout <= 0.0) return 0.0;
    return request_timeout + static_cast<double>(bytes) / MIN_UPLOAD_BYTES_PER_S;
}

// Does nothing while an upload is under way or no document waits, so savers, completions and retry
// timers can all call it freely.
void CloudStore::_flush() {
    if (_save_in_flight || !_pending_save) return;
    std::string body = std::move(*_pending_save);
    _pending_save.reset();
    // The body moves into the request, so a second copy must stay behind for a resend. Texts from
    // save_db and requeued bodies come without a spare and are copied here.
    if (_pending_spare) {
        _in_flight_body = std::move(*_pending_spare);
        _pending_spare.reset();
    } else {
        _in_flight_body = body;
    }
    _save_in_flight = true;
    _save_http.set_timeout(upload_allowance(body.size(), _request_timeout));
    if (_save_http.request(_base_url + "/db", HttpMethod::PUT, _headers(), std::move(body)) != HttpStart::OK) {
        _save_in_flight = false;
        _requeue();
    }
}

void CloudStore::_on_save_done(const HttpResponse& r) {
    _save_in_flight = false;
    if (r.result == http_result::OK && r.status == 200) {
        _flush();
        return;
    }
    if (_log.error)
        _log.error(fmt::format("[Bulut] Kayıt yazılamadı (sonuç {}, HTTP {}), tekrar denenecek",
                               http_result_text(r.result), r.status));
    _requeue();
}

void CloudStore::_requeue() {
    // The body under way is finished with: it waits again unless a newer one does.
    if (!_pending_save) _pending_save = std::move(_in_flight_body);
    // A newer document offered during the delay goes out at once through _offer; the timer then
    // finds an upload under way or nothing waiting, or sends what does wait.
    _after_retry_delay([this] { _flush(); });
}

// --- heartbeat ---

void CloudStore::heartbeat(int64_t players) {
    if (_beat_in_flight) return;
    const std::string body = nlohmann::json{{"players", players}}.dump();
    // The flag is set only when the request has started, so a failed start does not block the next
    // heartbeat.
    if (_beat_http.request(_base_url + "/heartbeat", HttpMethod::POST, _headers(), body) == HttpStart::OK)
        _beat_in_flight = true;
}

}  // namespace talvor
