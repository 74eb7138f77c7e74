// The browser build's world frame in headless Chromium with WebGL2 in SwiftShader, 1280×720:
// the page web/bench/bench.html (WEB_BENCH=ON bash scripts/build_web.sh) shows the same
// crowd as bench_client_world (40 avatars in view, the HUD) and keeps the figures of its last
// 600 frames; this program serves it, lets it run, and reads them. Also the download's size
// (the player's page: wasm, js, data, each raw and gzip -9).
//
//   WEB_BENCH=ON bash scripts/build_web.sh && build/rel/bench/bench_client_web_frame
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "support/service_process.h"
#include "support/temp_dir.h"
#include "web/chromium.h"

namespace {

namespace fs = std::filesystem;

fs::path site_dir() {
    if (const char* env = std::getenv("TALVOR_WEB_SITE"); env && *env) return env;
    return fs::path(TALVOR_SOURCE_DIR) / "build" / "web" / "site";
}

double gzip_size(const fs::path& file) {
    const std::string command = "gzip -9 -c '" + file.string() + "' | wc -c";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    double n = 0;
    if (std::fscanf(p, "%lf", &n) != 1) n = 0;
    pclose(p);
    return n;
}

void BM_WebWorldFrameSwiftShader(benchmark::State& state) {
    const fs::path site = site_dir();
    if (!fs::exists(site / "bench.html")) {
        state.SkipWithError("no bench.html: WEB_BENCH=ON bash scripts/build_web.sh");
        return;
    }
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    talvor::test::ServiceProcess service({(bin / "talvor-directory-service").string(), "--site", site.string()});
    if (!service.ok()) {
        state.SkipWithError("talvor-directory-service did not start");
        return;
    }
    const fs::path dir = talvor::test::make_temp_dir("web_bench");
    talvor::test::Chromium::Options options;
    options.profile = dir / "chromium";
    talvor::test::Chromium chrome(options, [] {});
    if (!chrome.ready() || !chrome.navigate(service.url() + "/bench.html")) {
        state.SkipWithError("chromium did not start");
        return;
    }
    nlohmann::json figures;
    for (auto _ : state) {
        // Warm-up (compilation, the first uploads), then a window of 600 frames at most.
        chrome.wait(8.0);
        const auto first = chrome.evaluate("window.talvorBench ? window.talvorBench.frames : 0");
        chrome.wait(12.0);
        const auto v = chrome.evaluate("JSON.stringify(window.talvorBench || {})");
        if (v && v->is_string()) figures = nlohmann::json::parse(v->get<std::string>(), nullptr, false);
        if (first && first->is_number() && figures.is_object() && figures.contains("frames"))
            state.counters["frames_in_12s"] = figures["frames"].get<double>() - first->get<double>();
    }
    if (!figures.is_object() || !figures.contains("interval_median_ms")) {
        state.SkipWithError(("the page gave no figures:\n" + chrome.console_text()).c_str());
        return;
    }
    const double median = figures["interval_median_ms"].get<double>();
    state.counters["interval_median_ms"] = median;
    state.counters["fps_median"] = median > 0 ? 1000.0 / median : 0;
    state.counters["interval_p95_ms"] = figures["interval_p95_ms"].get<double>();
    state.counters["work_median_ms"] = figures["work_median_ms"].get<double>();
    state.counters["work_p95_ms"] = figures["work_p95_ms"].get<double>();
    state.counters["draw_calls"] = figures["draw_calls"].get<double>();
    for (const char* name : {"talvor.wasm", "talvor.js", "talvor.data"}) {
        const fs::path f = site / name;
        if (!fs::exists(f)) continue;
        const std::string key = fs::path(name).extension().string().substr(1);
        state.counters[key + "_kb"] = static_cast<double>(fs::file_size(f)) / 1024.0;
        state.counters[key + "_gzip_kb"] = gzip_size(f) / 1024.0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_WebWorldFrameSwiftShader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
