// The world scene at 1280×720 with 40 avatars in view (the local one and 39 others walking,
// fed by a snapshot every third frame as the server's 20 Hz stream would be): whole client
// frames in software GL, and the scene's own CPU work per frame without GL.
// The window benchmark needs a display: DISPLAY, or Xvfb, which is started when DISPLAY is unset.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include "../tests/client/xvfb_display.h"
#include "../tests/screens/world_demo.h"

namespace talvor {
namespace {

void BM_WorldFrameSoftwareGL(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.available()) {
        state.SkipWithError("no display");
        return;
    }
    test::WorldDemo demo;
    std::string error;
    if (!demo.open(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (int i = 0; i < 10; ++i) demo.frame(1.0 / 60.0);
    double cpu_ms = 0;
    for (auto _ : state) {
        demo.frame(1.0 / 60.0);
        glFinish();
        cpu_ms += demo.client->last_cpu_ms();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["draw_calls"] = demo.client->last_draw_calls();
    state.counters["scene_draw_calls"] = demo.renderer.stats().draw_calls;
    state.counters["cpu_ms_outside_gl"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WorldFrameSoftwareGL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Per frame without GL: one physics step of every avatar (local physics among the decor's
// colliders, 39 interpolations), the scene's frame (models, camera arm, crowd labels), the
// labels' projection, and every third frame a 39-entry snapshot routed to the avatars.
void BM_WorldSceneCpu(benchmark::State& state) {
    ManualClock clock;
    FrameLoop loop(clock);
    MultiplayerLayer layer(loop);
    ClientSession session(loop, layer);
    Config config;
    config.bot_mode = true;  // the local avatar walks, so its physics and reports are in the figure
    Window window;
    Gui gui;
    Renderer renderer;
    InputMap input;
    InputChain chain;
    HttpRequester http(loop);
    ScreenContext context{session, config, loop, window, gui, renderer, input, chain, http};
    session.local_name = "Kerem";
    session.login_data = ClientSession::LoginData{{0, 1, 60}, 0.0, GameData::pack_look(1, 0, 0)};
    WorldScene scene(context);
    scene.start();
    std::vector<int32_t> ids;
    std::vector<Vec3f> positions;
    std::vector<float> rotations;
    for (int i = 1; i < 40; ++i) {
        const Vec3f at{static_cast<float>(i % 8) * 3.0f - 12.0f, 0, 50.0f - static_cast<float>(i / 8) * 6.0f};
        session.player_spawned.emit(100 + i, "Oyuncu" + std::to_string(i), at, 0.0, GameData::pack_look(i % 2, i % 4, 0));
        ids.push_back(100 + i);
        positions.push_back(at);
        rotations.push_back(0);
    }
    int frame = 0;
    for (auto _ : state) {
        clock.advance_us(16667);
        if (frame++ % 3 == 0) {
            for (auto& p : positions) p.x += 0.3f;
            session.snapshot_received.emit(ids, positions, rotations);
        }
        scene.physics_step(1.0 / 60.0);
        scene.frame(1.0 / 60.0);
        auto labels = renderer.labels().project(renderer.view_projection(1280, 720), 1280, 720);
        benchmark::DoNotOptimize(labels.data());
        for (auto& batch : renderer.instances().batches()) benchmark::DoNotOptimize(batch.gpu.data());
    }
}
BENCHMARK(BM_WorldSceneCpu)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvor

BENCHMARK_MAIN();
