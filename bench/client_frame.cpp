// Frames of the client's test scene (300 decor items, 40 avatars with labels, a GUI panel
// with a chat log) at 1280×720, and the scene's CPU work per frame without GL.
// Needs a display: DISPLAY, or Xvfb, which is started here when DISPLAY is unset.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include "../tests/client/test_scene.h"
#include "../tests/client/xvfb_display.h"
#include "engine/gui/gui.h"
#include "engine/gui/rich_text.h"
#include "engine/gui/widgets.h"
#include "engine/physics/collision_world.h"
#include "engine/physics/kinematic_body.h"
#include "engine/physics/spring_arm.h"
#include "engine/client/client_loop.h"
#include "engine/window/window.h"

namespace talvor {
namespace {

void BM_ClientFrameSoftwareGL(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.available()) {
        state.SkipWithError("no display");
        return;
    }
    Window window;
    WindowOptions options;
    options.vsync = false;
    std::string error;
    Renderer renderer;
    Gui gui;
    if (window.open(options, &error) || !renderer.init(&error) || gui.init(window.native_window(), window.gl_context(), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    test::TestScene scene;
    scene.build(renderer, 300, 40);
    RichText chat;
    for (int i = 0; i < 40; ++i)
        chat.append("[b]Oyuncu" + std::to_string(i) + ":[/b] merhaba, şu ağacın yanında buluşalım!\n"
                    "[color=#f0c060]Sistem: katman 1 · çevrimiçi 40[/color]\n");
    ManualClock clock;
    FrameLoop loop(clock);
    ClientLoop client(loop, window, &renderer, &gui, nullptr);
    auto building = client.gui_frame.connect([&] {
        if (gui::begin_panel("Sohbet", {16, 420, 460, 284})) {
            if (gui::begin_scroll_area("log", {0, 200})) {
                gui::rich_label(chat);
                gui::scroll_to_bottom();
            }
            gui::end_scroll_area();
            gui::label("Çevrimiçi: 40 · Katman 1");
        }
        gui::end_panel();
    });
    float t = 0;
    double cpu_ms = 0;
    int calls = 0;
    for (auto _ : state) {
        t += 1.0f / 60.0f;
        scene.place_avatars(renderer, t);
        client.frame(1.0 / 60.0);
        glFinish();
        cpu_ms += client.last_cpu_ms();
        calls = client.last_draw_calls();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["draw_calls"] = calls;
    state.counters["scene_draw_calls"] = renderer.stats().draw_calls;
    state.counters["cpu_ms_outside_gl"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClientFrameSoftwareGL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The per-frame scene work of the world without GL: 40 avatars placed (body, two horns,
// label), the labels projected, and one local avatar's physics step and camera arm among
// 300 decor colliders.
void BM_ClientSceneCpu(benchmark::State& state) {
    Renderer renderer;  // not initialised: instances and labels are plain data
    test::TestScene scene;
    scene.build(renderer, 300, 40);
    CollisionWorld world;
    world.add_ground(500.0f);
    Pcg32 rng(1337);
    for (int i = 0; i < 300; ++i) {
        const float x = rng.uniformf(-190, 190), z = rng.uniformf(-190, 190), s = rng.uniformf(0.8f, 1.6f);
        if (rng.next_unit() < 0.75) world.add_cylinder({x, s, z}, 0.32f * s, 2.0f * s);
        else world.add_cylinder({x, 0.3f * s, z}, s, 1.2f * s);
    }
    KinematicBody body;
    body.position = {0, 0, 0};
    SpringArm arm;
    float t = 0;
    for (auto _ : state) {
        t += 1.0f / 60.0f;
        scene.place_avatars(renderer, t);
        for (auto& batch : renderer.instances().batches()) benchmark::DoNotOptimize(batch.gpu.data());
        auto labels = renderer.labels().project(renderer.view_projection(1280, 720), 1280, 720);
        benchmark::DoNotOptimize(labels.data());
        if (!body.on_floor) body.velocity.y -= 9.8f / 60.0f;
        body.velocity.x = std::cos(t * 0.5f) * 6.0f;
        body.velocity.z = std::sin(t * 0.5f) * 6.0f;
        body.move_and_slide(world, 1.0f / 60.0f);
        benchmark::DoNotOptimize(arm.camera_position(world, {body.position.x, body.position.y + 1.6f, body.position.z}, t, -0.35f));
    }
}
BENCHMARK(BM_ClientSceneCpu)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvor

BENCHMARK_MAIN();
