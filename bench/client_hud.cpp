// The HUD's frame cost with an empty chat log and with one of 10,000 lines (the log is never
// trimmed), in a real window with the GUI at 1280×720, touch controls and every panel shown.
// hud_build_us is the time spent in Hud::build_gui() alone, the rest is ImGui's drawing in
// software GL. Needs a display: DISPLAY, or Xvfb, which is started here when DISPLAY is unset.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>

#include "../tests/client/xvfb_display.h"
#include "core/client_session.h"
#include "engine/gui/gui.h"
#include "engine/gui/rich_text.h"
#include "engine/gui/widgets.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "engine/net/memory_network.h"
#include "engine/client/client_loop.h"
#include "engine/window/window.h"
#include "shared/remote_calls.h"
#include "ui/hud.h"

namespace talvor {
namespace {

struct HudRig {
    test::XvfbDisplay display;
    Window window;
    Gui gui;
    ManualClock clock;
    FrameLoop loop{clock};
    MemoryNetwork network{loop};
    MultiplayerLayer server{loop}, client_layer{loop};
    ClientSession session{loop, client_layer};
    InputMap input;
    InputChain chain;
    std::unique_ptr<ClientLoop> client;
    std::unique_ptr<Hud> hud;
    double build_us = 0;
    std::string error;

    bool open() {
        if (!display.available()) {
            error = "no display";
            return false;
        }
        WindowOptions options;
        options.vsync = false;
        if (window.open(options, &error) || gui.init(window.native_window(), window.gl_context(), &error)) return false;
        client = std::make_unique<ClientLoop>(loop, window, nullptr, &gui, &input);
        server.install(network.make_server());
        server.set_receiver([](PeerId, int, std::span<const uint8_t>) { return true; });
        if (session.connect_and_auth_with(network.make_client(), "Ayşe", "x", false)) return false;
        for (int i = 0; i < 3; ++i) client->frame(1.0 / 60.0);
        session.local_name = "Ayşe";
        hud = std::make_unique<Hud>(Hud::Parts{session, loop, input, chain, true, &window});
        return true;
    }
    void say(const auto& call) { rpc::send(server, client_layer.unique_id(), call); }
    void chat(int i) {
        say(rpc::ReceiveChat{i % 5 == 0 ? "" : "Oyuncu" + std::to_string(i % 40),
                             "merhaba, şu ağacın [yanında] buluşalım! satır " + std::to_string(i)});
    }
    void frame() { client->frame(1.0 / 60.0); }
};

void run(benchmark::State& state, bool chatting) {
    HudRig rig;
    if (!rig.open()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    auto building = rig.client->gui_frame.connect([&] {
        const auto start = std::chrono::steady_clock::now();
        rig.hud->build_gui();
        rig.build_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    });
    rig.say(rpc::ReceiveOnlineCount{40});
    rig.say(rpc::ReceiveLayer{1, 40});
    rig.say(rpc::ReceiveParty{"Veli", {"Veli", "Ayşe", "Çağrı", "Deniz"}});
    rig.say(rpc::ReceivePartyInvite{"Gülşen"});
    const int lines = static_cast<int>(state.range(0));
    // Delivered in batches, as a busy server would over a long session.
    for (int i = 0; i < lines; ++i) {
        rig.chat(i);
        if (i % 500 == 499) rig.frame();
    }
    for (int i = 0; i < 5; ++i) rig.frame();
    rig.build_us = 0;
    int next = lines;
    for (auto _ : state) {
        if (chatting) rig.chat(next++);
        rig.frame();
        glFinish();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["hud_build_us"] = rig.build_us / n;
    state.counters["log_lines"] = rig.hud->chat_log().line_count();
}

void BM_HudFrame(benchmark::State& state) { run(state, false); }
// One new chat line every frame on top of the log.
void BM_HudFrameChatting(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_HudFrame)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HudFrameChatting)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);


// For comparison: the same lines in the engine's plain RichText label, which walks all of its
// laid-out runs in every frame.
void BM_PlainRichLabelFrame(benchmark::State& state) {
    HudRig rig;
    if (!rig.open()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    RichText log;
    std::string text;
    for (int i = 0; i < state.range(0); ++i)
        text += "[b]Oyuncu" + std::to_string(i % 40) + "[/b]: merhaba, şu ağacın [lb]yanında] buluşalım! satır " +
                std::to_string(i) + "\n";
    log.set_text(text);
    double build_us = 0;
    auto building = rig.client->gui_frame.connect([&] {
        const auto start = std::chrono::steady_clock::now();
        if (gui::begin_panel("ChatPanel", {12, 12, 410, 250})) {
            if (gui::begin_scroll_area("ChatLog", {0, 180})) {
                gui::rich_label(log);
                gui::scroll_to_bottom();
            }
            gui::end_scroll_area();
        }
        gui::end_panel();
        build_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    });
    for (int i = 0; i < 5; ++i) rig.frame();
    build_us = 0;
    for (auto _ : state) {
        rig.frame();
        glFinish();
    }
    state.counters["log_build_us"] = build_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainRichLabelFrame)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace talvor

BENCHMARK_MAIN();
