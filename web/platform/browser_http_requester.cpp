// HTTP in the browser: the page's own requests (emscripten's fetch, which the browser sends
// with its TLS checks and its CORS rules: a server the page asks must allow the page's
// origin). Lives on the page's one thread; the completion waits for the frame loop's next
// frame, so it is never delivered from inside request().
#include "engine/http/http_requester.h"

#include <emscripten/fetch.h>

#include <cstring>

#include "engine/loop/frame_loop.h"

namespace talvor {

struct HttpRequester::Impl : std::enable_shared_from_this<HttpRequester::Impl> {
    explicit Impl(FrameLoop& l) : loop(l) {}

    HttpStart start(const std::string& url, HttpMethod method, const std::vector<std::string>& header_lines,
                    std::string body) {
        if (busy) return HttpStart::BUSY;
        if (!url.starts_with("http://") && !url.starts_with("https://")) return HttpStart::BAD_URL;
        header_storage.clear();
        for (const std::string& line : header_lines) {
            if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return HttpStart::BAD_HEADER;
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) return HttpStart::BAD_HEADER;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            header_storage.push_back(line.substr(0, colon));
            header_storage.push_back(std::move(value));
        }
        header_pointers.clear();
        for (const std::string& s : header_storage) header_pointers.push_back(s.c_str());
        header_pointers.push_back(nullptr);
        request_body = std::move(body);

        emscripten_fetch_attr_t attr;
        emscripten_fetch_attr_init(&attr);
        std::strcpy(attr.requestMethod, http_method_name(method));
        attr.attributes = EMSCRIPTEN_FETCH_LOAD_TO_MEMORY;
        attr.requestHeaders = header_pointers.data();
        if (method != HttpMethod::GET) {
            attr.requestData = request_body.data();
            attr.requestDataSize = request_body.size();
        }
        attr.onsuccess = &Impl::finished;
        attr.onerror = &Impl::finished;
        self_while_running = new std::weak_ptr<Impl>(shared_from_this());
        attr.userData = self_while_running;
        // A URL that the browser cannot parse fails inside the call, its callback included.
        starting = true;
        start_failed = false;
        emscripten_fetch_t* f = emscripten_fetch(&attr, url.c_str());
        starting = false;
        if (!f || start_failed) {
            if (!f) delete self_while_running;
            self_while_running = nullptr;
            return f ? HttpStart::BAD_URL : HttpStart::FAILED;
        }
        fetch = f;
        busy = true;
        ++serial;
        if (timeout_s > 0.0) {
            const uint64_t s = serial;
            timer = loop.after(timeout_s, [weak = weak_from_this(), s] {
                auto self = weak.lock();
                if (!self || !self->busy || self->serial != s) return;
                self->timer = 0;
                self->abort_fetch();
                self->complete({http_result::TIMEOUT, 0, {}});
            });
        }
        return HttpStart::OK;
    }

    static void finished(emscripten_fetch_t* f) {
        auto* weak = static_cast<std::weak_ptr<Impl>*>(f->userData);
        std::shared_ptr<Impl> self = weak ? weak->lock() : nullptr;
        delete weak;
        f->userData = nullptr;
        // emscripten_fetch_close() of a fetch in flight calls this at once with status 65535
        // and frees the fetch itself afterwards: nothing more to do here.
        if (f->status == static_cast<unsigned short>(-1) || (self && self->aborting == f)) return;
        if (self && self->starting) {
            self->start_failed = true;
            emscripten_fetch_close(f);
            return;
        }
        HttpResponse r;
        r.status = f->status;
        // No status at all: the request never got an answer (refused, unreachable, refused by CORS).
        r.result = f->status == 0 ? http_result::CANT_CONNECT : http_result::OK;
        if (self && f->numBytes > self->max_body) r.result = http_result::BODY_TOO_LARGE;
        else if (r.result == http_result::OK && f->data) r.body.assign(f->data, f->data + f->numBytes);
        if (r.result != http_result::OK) r.status = 0;
        emscripten_fetch_close(f);
        if (!self || self->fetch != f) return;
        self->fetch = nullptr;
        self->self_while_running = nullptr;
        if (self->timer) self->loop.cancel(self->timer);
        self->timer = 0;
        // Delivered in the next frame, like every completion.
        const uint64_t s = self->serial;
        self->loop.after(0.0, [weak = self->weak_from_this(), s, r = std::move(r)] {
            auto me = weak.lock();
            if (me && me->busy && me->serial == s) me->complete(r);
        });
    }

    void abort_fetch() {
        if (!fetch) return;
        // Closing aborts the request and runs finished() once, from inside the call, which
        // drops the fetch's reference to this object.
        emscripten_fetch_t* f = std::exchange(fetch, nullptr);
        self_while_running = nullptr;
        aborting = f;
        emscripten_fetch_close(f);
        aborting = nullptr;
    }

    // A listener may move the body out, as the native requester allows.
    void complete(HttpResponse r) {
        busy = false;
        completed.emit(r);
    }

    void cancel() {
        abort_fetch();
        if (timer) loop.cancel(timer);
        timer = 0;
        busy = false;
        ++serial;
    }

    FrameLoop& loop;
    emscripten_fetch_t* fetch = nullptr;
    emscripten_fetch_t* aborting = nullptr;
    bool starting = false;
    bool start_failed = false;
    // The fetch's user data: a weak reference, deleted by finished(), which always runs once.
    std::weak_ptr<Impl>* self_while_running = nullptr;
    FrameLoop::TimerId timer = 0;
    std::vector<std::string> header_storage;
    std::vector<const char*> header_pointers;
    std::string request_body;
    size_t max_body = DEFAULT_MAX_BODY_BYTES;
    double timeout_s = 0.0;
    bool busy = false;
    uint64_t serial = 0;
    Signal<HttpResponse&> completed;
};

HttpRequester::HttpRequester(FrameLoop& loop) : _impl(std::make_shared<Impl>(loop)) {}

HttpRequester::~HttpRequester() { _impl->cancel(); }

void HttpRequester::set_timeout(double seconds) { _impl->timeout_s = seconds > 0.0 ? seconds : 0.0; }
double HttpRequester::timeout() const { return _impl->timeout_s; }
void HttpRequester::set_max_body_bytes(size_t bytes) { _impl->max_body = bytes; }
// The browser keeps its own trust anchors; a page cannot replace them.
void HttpRequester::set_ca_file(std::string) {}

HttpStart HttpRequester::request(const std::string& url, HttpMethod method, const std::vector<std::string>& headers,
                                 std::string body) {
    return _impl->start(url, method, headers, std::move(body));
}

bool HttpRequester::busy() const { return _impl->busy; }
void HttpRequester::cancel() { _impl->cancel(); }

Connection HttpRequester::on_completed(std::function<void(HttpResponse&)> fn) {
    return _impl->completed.connect(std::move(fn));
}

}  // namespace talvor
