// The world scene's frame in the browser: the same crowd as the native frame benchmark (the
// local avatar and 39 others 4 to 70 m ahead, moved by the session's own events, no server),
// driven by the browser's frame callback. Every frame's interval and its time inside the
// client's frame go into a ring; window.talvorBench holds the figures of the last 600
// frames, for the benchmark's driver (bench/web_frame.cpp) to read.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "screens/world_demo.h"

namespace {

using steady = std::chrono::steady_clock;

struct Bench {
    talvor::test::WorldDemo demo;
    steady::time_point last = steady::now();
    std::vector<double> intervals_ms, work_ms;
    size_t next = 0;
    int frames = 0;
};

Bench* bench = nullptr;

EM_JS(void, publish, (int frames, double median, double p95, double work_median, double work_p95, int draw_calls), {
    window.talvorBench = {
        frames : frames,
        interval_median_ms : median,
        interval_p95_ms : p95,
        work_median_ms : work_median,
        work_p95_ms : work_p95,
        draw_calls : draw_calls
    };
});

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void frame(void*) {
    const auto start = steady::now();
    const double delta = std::chrono::duration<double>(start - bench->last).count();
    bench->last = start;
    bench->demo.frame(delta);
    const double work = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    constexpr size_t RING = 600;
    if (bench->intervals_ms.size() < RING) {
        bench->intervals_ms.push_back(delta * 1000.0);
        bench->work_ms.push_back(work);
    } else {
        bench->intervals_ms[bench->next] = delta * 1000.0;
        bench->work_ms[bench->next] = work;
    }
    bench->next = (bench->next + 1) % RING;
    if (++bench->frames % 60 == 0) {
        publish(bench->frames, percentile(bench->intervals_ms, 0.5), percentile(bench->intervals_ms, 0.95),
                percentile(bench->work_ms, 0.5), percentile(bench->work_ms, 0.95), bench->demo.client->last_draw_calls());
    }
}

}  // namespace

int main() {
    bench = new Bench;
    std::string error;
    if (!bench->demo.open(&error)) {
        std::printf("Pencere açılamadı: %s\n", error.c_str());
        return 1;
    }
    emscripten_set_main_loop_arg(frame, nullptr, 0, 0);
    return 0;
}
