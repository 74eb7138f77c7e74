/*
 * Runs HTTP exchanges through curl's multi-socket interface on the frame loop's Asio context, one
 * at a time per requester. start checks the request, sets up the easy handle and adds it to the
 * multi handle; curl then names the sockets and the timeout it wants through socket_cb and
 * timer_cb. Asio waits on those and reports back through on_ready and on_timeout, which drive curl
 * and then look for a finished transfer in collect_done. The result reaches listeners from a
 * posted handler. Nothing in the exchange state is locked, so use a requester on the thread that
 * runs the loop.
 */
#include "engine/http/http_requester.h"

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "engine/loop/frame_loop.h"

namespace talvor {

namespace {

// curl's global setup must come before its other calls; call_once covers requesters first created
// on different threads.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Groups curl's codes into the few results callers tell apart. OK means that the transfer
// completed, whatever the HTTP status: a 404 is OK with status 404. A write error has two causes,
// so body_overflow decides whether write_cb refused an oversized body.
HttpResult map_result(CURLcode code, bool body_overflow) {
    switch (code) {
        case CURLE_OK:
            return http_result::OK;
        case CURLE_COULDNT_CONNECT:
            return http_result::CANT_CONNECT;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return http_result::CANT_RESOLVE;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return http_result::TLS_FAILURE;
        case CURLE_OPERATION_TIMEDOUT:
            return http_result::TIMEOUT;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return http_result::NO_RESPONSE;
        case CURLE_WRITE_ERROR:
            return body_overflow ? http_result::BODY_TOO_LARGE : http_result::FAILED;
        default:
            return http_result::FAILED;
    }
}

// A line break inside a header line would start another header, and a zero byte would end the line
// early once it is passed as a C string.
bool header_is_clean(const std::string& line) {
    for (char c : line) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool url_is_http(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            const std::string s = scheme;
            ok = s == "http" || s == "https";
        }
        curl_free(scheme);
    }
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

// The curl state of one requester. Asio handlers hold it only weakly, so a handler that runs
// after the requester is gone does nothing.
struct HttpRequester::Impl : std::enable_shared_from_this<HttpRequester::Impl> {
    // One socket that curl asked us to watch. The descriptor is borrowed from curl and
    // released, never closed, by us.
    struct Watch {
        explicit Watch(boost::asio::io_context& io) : sd(io) {}
        boost::asio::posix::stream_descriptor sd;
        // Tells this Watch from a later one on the same descriptor number, since the system reuses
        // numbers after a close.
        uint64_t id = 0;
        // The CURL_POLL_ bits curl asked for last; CURL_POLL_INOUT holds both the IN and the OUT
        // bit.
        int want = 0;
        // Set while a wait in that direction is pending, so that arm does not start a second one.
        bool reading = false;
        bool writing = false;
    };

    // If either handle cannot be created the object still exists, and start answers FAILED.
    explicit Impl(FrameLoop& l) : loop(l), timer(l.io()) {
        global_init_once();
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (multi) {
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_cb);
            curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_cb);
            curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        }
    }

    ~Impl() { shutdown(); }

    // Runs once, from the requester's destructor or from ~Impl, whichever comes first. The order
    // matters: the transfer is detached, the descriptors are given back, the callbacks are
    // removed, and only then are the curl handles freed.
    void shutdown() {
        if (closed) return;
        closed = true;
        // Done while the callbacks are still installed, so socket_cb may already take entries out
        // of watches before the loop below.
        if (busy && multi && easy) curl_multi_remove_handle(multi, easy);
        busy = false;
        for (auto& [fd, w] : watches) {
            boost::system::error_code ec;
            w->sd.cancel(ec);
            // Gives up ownership; otherwise destroying the Watch would close a descriptor that
            // curl still uses.
            w->sd.release();
        }
        watches.clear();
        timer.cancel();
        // Closing cached connections must not reach back into a half-destroyed requester.
        if (multi) {
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
        }
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
        easy = nullptr;
        multi = nullptr;
        headers = nullptr;
    }

    HttpStart start(const std::string& url, HttpMethod method, const std::vector<std::string>& header_lines,
                    std::string body) {
        if (closed || !multi || !easy) return HttpStart::FAILED;
        if (busy) return HttpStart::BUSY;
        // The checks come before any state is touched, so a refused request leaves the requester
        // as it was.
        if (!url_is_http(url)) return HttpStart::BAD_URL;
        for (const std::string& h : header_lines) {
            if (!header_is_clean(h)) return HttpStart::BAD_HEADER;
        }

        if (headers) curl_slist_free_all(headers);
        headers = nullptr;
        for (const std::string& h : header_lines) headers = curl_slist_append(headers, h.c_str());
        // No "Expect: 100-continue" round trip before large bodies.
        headers = curl_slist_append(headers, "Expect:");

        // curl does not copy the data given to CURLOPT_POSTFIELDS, so the body has to live in a
        // member until the transfer ends.
        request_body = std::move(body);
        response_body.clear();
        body_overflow = false;

        // Clears the options of the previous request but keeps live connections for reuse. That is
        // why every option is set again below.
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps curl from using signals for its timeouts, which does not mix with threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
        // Loopback never goes through a proxy named in the environment.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
        // Seconds become milliseconds, 2.5 giving 2500. A value of 0 means no overall limit to
        // curl.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000.0));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::write_cb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        switch (method) {
            case HttpMethod::GET:
                curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
                break;
            case HttpMethod::PUT:
            case HttpMethod::POST:
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_body.data());
                // The explicit size lets the body contain zero bytes.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
                // PUT is sent as a POST from memory with only the verb replaced.
                if (method == HttpMethod::PUT) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
                break;
        }
        // Adding the handle makes curl ask for a timeout through timer_cb, so the transfer gets
        // going from the loop and not inside this call.
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return HttpStart::FAILED;
        busy = true;
        ++serial;
        return HttpStart::OK;
    }

    // Listeners get no completion for a cancelled request. Raising serial also disarms a
    // completion that was posted but has not run: one posted under serial 7 finds 8 and returns.
    void cancel() {
        if (!busy || closed) return;
        curl_multi_remove_handle(multi, easy);
        busy = false;
        ++serial;
    }

    // --- curl callbacks (never call back into curl from here) ---

    static size_t write_cb(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        // Returning fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR. With max_body
        // 1000 and 900 bytes held, a chunk of 100 fits and one of 101 ends the transfer; the 900
        // bytes stay in the response.
        if (self->response_body.size() + n > self->max_body) {
            self->body_overflow = true;
            return 0;
        }
        self->response_body.append(data, n);
        return n;
    }

    static int socket_cb(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* self = static_cast<Impl*>(user);
        // curl is done with this socket. Waits still pending end with an error, and their handlers
        // find no Watch under the old id.
        if (what == CURL_POLL_REMOVE) {
            auto it = self->watches.find(fd);
            if (it != self->watches.end()) {
                boost::system::error_code ec;
                it->second->sd.cancel(ec);
                it->second->sd.release();
                self->watches.erase(it);
            }
            return 0;
        }
        auto it = self->watches.find(fd);
        if (it == self->watches.end()) {
            auto w = std::make_unique<Watch>(self->loop.io());
            boost::system::error_code ec;
            w->sd.assign(fd, ec);
            // A nonzero return tells curl that the socket cannot be watched.
            if (ec) return -1;
            w->id = ++self->next_watch_id;
            it = self->watches.emplace(fd, std::move(w)).first;
        }
        // Also reached for a known socket whose direction changed; arm adds just the wait that is
        // not yet pending.
        it->second->want = what;
        self->arm(fd, *it->second);
        return 0;
    }

    static int timer_cb(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Impl*>(user);
        // A negative timeout is curl's way of removing its timer.
        if (timeout_ms < 0) {
            self->timer.cancel();
            return 0;
        }
        // Setting a new expiry cancels the earlier wait, whose handler then sees an error and
        // returns. Even a timeout of 0 goes through the loop, because curl must not be entered
        // from its own callback.
        self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        std::weak_ptr<Impl> weak = self->weak_from_this();
        self->timer.async_wait([weak](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->on_timeout();
        });
        return 0;
    }

    // --- reactor side ---

    void arm(curl_socket_t fd, Watch& w) {
        std::weak_ptr<Impl> weak = weak_from_this();
        const uint64_t id = w.id;
        if ((w.want & CURL_POLL_IN) && !w.reading) {
            w.reading = true;
            w.sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [weak, fd, id](const boost::system::error_code& ec) {
                                if (auto s = weak.lock()) s->on_ready(fd, id, CURL_CSELECT_IN, ec);
                            });
        }
        if ((w.want & CURL_POLL_OUT) && !w.writing) {
            w.writing = true;
            w.sd.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                            [weak, fd, id](const boost::system::error_code& ec) {
                                if (auto s = weak.lock()) s->on_ready(fd, id, CURL_CSELECT_OUT, ec);
                            });
        }
    }

    Watch* find_watch(curl_socket_t fd, uint64_t id) {
        auto it = watches.find(fd);
        if (it == watches.end() || it->second->id != id) return nullptr;
        return it->second.get();
    }

    void on_ready(curl_socket_t fd, uint64_t id, int direction, const boost::system::error_code& ec) {
        // A handler that has locked the weak pointer can still run after shutdown, when multi is
        // null.
        if (closed) return;
        Watch* w = find_watch(fd, id);
        if (!w) return;
        // Cleared before the early returns below, or this direction could not be armed again.
        if (direction == CURL_CSELECT_IN) w->reading = false;
        else w->writing = false;
        if (ec) return;
        const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        // curl may have changed its mind while the wait was pending; the event is dropped and a
        // later socket_cb arms the direction again if needed.
        if (!(w->want & wanted)) return;
        int running = 0;
        curl_multi_socket_action(multi, fd, direction, &running);
        collect_done();
        // curl may have dropped or replaced the socket meanwhile.
        if (Watch* again = find_watch(fd, id)) arm(fd, *again);
    }

    void on_timeout() {
        if (closed) return;
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        collect_done();
    }

    // Called after each socket action, since curl reports a finished transfer only through its
    // message queue. Failed transfers come this way too.
    void collect_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
            long status = 0;
            // Stays 0 when no response status arrived, for example after a failed connection.
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            HttpResponse response;
            response.result = map_result(msg->data.result, body_overflow);
            response.status = static_cast<int>(status);
            response.body = std::move(response_body);
            response_body.clear();
            // Must follow the reads from msg, because removing the handle invalidates the message.
            curl_multi_remove_handle(multi, easy);
            // Delivered from a fresh handler, outside every curl call; the requester stays
            // busy until then so that no new exchange can be mistaken for this one.
            std::weak_ptr<Impl> weak = weak_from_this();
            const uint64_t done_serial = serial;
            boost::asio::post(loop.io(), [weak, done_serial, r = std::move(response)]() mutable {
                // The lock keeps Impl alive while listeners run, even if one of them destroys the
                // requester.
                auto s = weak.lock();
                if (!s || s->closed || s->serial != done_serial || !s->busy) return;
                // Cleared before the listeners run, so that one of them can start the next request
                // straight away.
                s->busy = false;
                s->completed.emit(r);
            });
            break;
        }
    }

    // Held by reference: the loop must outlive the requester.
    FrameLoop& loop;
    boost::asio::steady_timer timer;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::map<curl_socket_t, std::unique_ptr<Watch>> watches;
    uint64_t next_watch_id = 0;
    std::string request_body;
    std::string response_body;
    bool body_overflow = false;
    size_t max_body = DEFAULT_MAX_BODY_BYTES;
    double timeout_s = 0.0;
    std::string ca_file;
    bool busy = false;
    bool closed = false;
    // Goes up with every start and every effective cancel, so a posted completion can tell whether
    // its exchange is still the current one.
    uint64_t serial = 0;
    Signal<HttpResponse&> completed;
};

// Shared ownership is needed for weak_from_this, which the Asio handlers rely on.
HttpRequester::HttpRequester(FrameLoop& loop) : _impl(std::make_shared<Impl>(loop)) {}

// Shuts down explicitly, because a running handler may hold Impl a little longer than the
// requester lives.
HttpRequester::~HttpRequester() { _impl->shutdown(); }

// Zero and negative values both turn the limit off. A change applies from the next request, as
// start hands the value to curl.
void HttpRequester::set_timeout(double seconds) { _impl->timeout_s = seconds > 0.0 ? seconds : 0.0; }
double HttpRequester::timeout() const { return _impl->timeout_s; }
// Read for every chunk, so a change also affects a transfer that is under way.
void HttpRequester::set_max_body_bytes(size_t bytes) { _impl->max_body = bytes; }
void HttpRequester::set_ca_file(std::string path) { _impl->ca_file = std::move(path); }

HttpStart HttpRequester::request(const std::string& url, HttpMethod method, const std::vector<std::string>& headers,
                                 std::string body) {
    return _impl->start(url, method, headers, std::move(body));
}

bool HttpRequester::busy() const { return _impl->busy; }
void HttpRequester::cancel() { _impl->cancel(); }

// Listeners get the response by mutable reference and may move the body out of it.
Connection HttpRequester::on_completed(std::function<void(HttpResponse&)> fn) {
    return _impl->completed.connect(std::move(fn));
}

}  // namespace talvor
