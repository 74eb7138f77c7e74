// The cloud store's costs: replacing the waiting document while an upload is under way (what
// every store costs the server then), and whole exchanges with the development record service
// on loopback through the frame loop (a small GET, and PUTs of whole documents).
//
// The record service is started as a child process from the build folder (next to bench/), or
// from TALVOR_RECORD_SERVICE when set.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/http/http_requester.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "server/cloud_store.h"

extern char** environ;

namespace {

using namespace talvor;

const char* TOKEN = "bench-token";

// A document of about `bytes` bytes shaped like the database (tab-indented records).
std::string make_document(size_t bytes) {
    std::string doc = "{\n\t\"version\": 2,\n\t\"accounts\": {\n";
    int i = 0;
    while (doc.size() < bytes) {
        doc += "\t\t\"oyuncu" + std::to_string(i++) +
               "\": {\n\t\t\t\"username\": \"Oyuncu\",\n\t\t\t\"created\": \"2026-01-01T00:00:00\"\n\t\t},\n";
    }
    doc += "\t}\n}";
    return doc;
}

class Service {
public:
    Service() {
        std::string binary;
        if (const char* env = std::getenv("TALVOR_RECORD_SERVICE")) {
            binary = env;
        } else {
            binary = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                      "talvor-record-service").string();
        }
        std::string port = "0", token = TOKEN, flag_port = "--port", flag_token = "--token";
        char* argv[] = {binary.data(), flag_port.data(), port.data(), flag_token.data(), token.data(), nullptr};
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int rc = posix_spawn(&_pid, binary.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            _pid = -1;
            close(out[0]);
            return;
        }
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            char buf[128];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        const size_t colon = line.rfind(':', line.find('\n'));
        if (colon != std::string::npos) _port = std::atoi(line.c_str() + colon + 1);
    }
    ~Service() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    bool ok() const { return _pid > 0 && _port > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    pid_t _pid = -1;
    int _port = 0;
};

template <class Pred>
void pump_until(FrameLoop& loop, Pred pred) {
    while (!pred()) {
        loop.step(0.0);
        if (pred()) break;
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(5));
    }
}

CloudStore::Options quiet_options(std::string url) {
    CloudStore::Options options;
    options.base_url = std::move(url);
    options.token = TOKEN;
    options.log.info = [](const std::string&) {};
    options.log.error = [](const std::string&) {};
    return options;
}

// The loop never runs here, so the first upload stays under way and every save only replaces
// the waiting text.
void BM_SaveWhileUploading(benchmark::State& state) {
    SystemClock clock;
    FrameLoop loop(clock);
    CloudStore store(loop, quiet_options("http://127.0.0.1:9"));
    const std::string doc = make_document(static_cast<size_t>(state.range(0)));
    store.save_db(doc);
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = doc;
        state.ResumeTiming();
        store.save_db(std::move(text));
    }
}
// Fixed iterations: making each fresh copy outside the timing costs far more than the save.
BENCHMARK(BM_SaveWhileUploading)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Iterations(500);

void BM_GetRoundTrip(benchmark::State& state) {
    Service service;
    if (!service.ok()) {
        state.SkipWithError("record service did not start");
        return;
    }
    SystemClock clock;
    FrameLoop loop(clock);
    HttpRequester http(loop);
    bool done = false;
    Connection c = http.on_completed([&](const HttpResponse&) { done = true; });
    const std::string url = service.url() + "/echo";
    for (auto _ : state) {
        done = false;
        http.request(url, HttpMethod::GET);
        pump_until(loop, [&] { return done; });
    }
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime();

void BM_UploadRoundTrip(benchmark::State& state) {
    Service service;
    if (!service.ok()) {
        state.SkipWithError("record service did not start");
        return;
    }
    SystemClock clock;
    FrameLoop loop(clock);
    CloudStore store(loop, quiet_options(service.url()));
    const std::string doc = make_document(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        store.save_db(doc);
        pump_until(loop, [&] { return !store.save_in_flight(); });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_UploadRoundTrip)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
