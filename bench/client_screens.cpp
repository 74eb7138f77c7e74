// Frames of the login screen and of the character selection screen (four characters, one
// selected) at 1280×720 through the real composition (ClientApp: window, GUI, renderer and the
// client loop), with the draw calls of one frame. The sky and ground behind the screens are
// drawn too, as a player sees them. Needs a display: DISPLAY, or Xvfb, started here.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include "../tests/client/xvfb_display.h"
#include "app/client/client_app.h"
#include "core/config.h"
#include "core/client_session.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "ui/character_select_screen.h"
#include "ui/login_screen.h"

namespace talvor {
namespace {

void run_screen(benchmark::State& state, bool character_select) {
    test::XvfbDisplay display;
    if (!display.available()) {
        state.SkipWithError("no display");
        return;
    }
    Config config;
    config.DIRECTORY_URL.clear();
    ManualClock clock;
    FrameLoop loop(clock);
    MultiplayerLayer layer(loop);
    ClientSession session(loop, layer);
    session.account_name = "ayse";
    const char* names[] = {"Şığİn", "Ayşe", "Gülizar_2", "İpek"};
    for (int i = 0; i < 4; ++i)
        session.characters.push_back({i + 1, names[i], i % 2, i % 4, i % 2, 1 + 3 * i});
    ClientApp::Options options;
    options.window.vsync = false;
    options.login.settings_path = "/nonexistent/client.cfg";
    ClientApp app(loop, session, config, options);
    std::string error;
    if (!app.open(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<Screen> screen = character_select ? app.make_character_select() : app.make_login();
    screen->start();
    for (int i = 0; i < 10; ++i) app.client_loop().frame(1.0 / 60.0);
    double cpu_ms = 0;
    for (auto _ : state) {
        clock.advance_ms(16);
        app.client_loop().frame(1.0 / 60.0);
        glFinish();
        cpu_ms += app.client_loop().last_cpu_ms();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["draw_calls"] = app.client_loop().last_draw_calls();
    state.counters["cpu_ms_outside_gl"] = cpu_ms / static_cast<double>(state.iterations());
}

void BM_LoginScreenFrame(benchmark::State& state) { run_screen(state, false); }
void BM_CharacterSelectFrame(benchmark::State& state) { run_screen(state, true); }
BENCHMARK(BM_LoginScreenFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CharacterSelectFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace talvor

BENCHMARK_MAIN();
