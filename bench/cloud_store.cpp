// The cloud store's costs: replacing the waiting document while an upload is under way (what
// every store costs the server then), and whole exchanges with the development record service
// on loopback through the frame loop (a small GET, and PUTs of whole documents).
//
// The record service is started as a child process from the build folder (next to bench/), or
// from TALVOR_RECORD_SERVICE when set.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/http/http_requester.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "server/cloud_store.h"
#include "support/service_process.h"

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

std::vector<std::string> service_command() {
    std::string binary;
    if (const char* env = std::getenv("TALVOR_RECORD_SERVICE")) {
        binary = env;
    } else {
        binary = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "talvor-record-service")
                     .string();
    }
    return {binary, "--port", "0", "--token", TOKEN};
}

class Service : public test::ServiceProcess {
public:
    Service() : test::ServiceProcess(service_command()) {}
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
