// The client's side of a screen or world test, made for real but never opened: a clock of
// the test's choosing, the frame loop, the in-memory network, a client session on its own
// layer, and the rest of what a screen is handed (window, GUI, a renderer without GL, input,
// HTTP) bound into one ScreenContext.
#pragma once

#include "core/config.h"
#include "core/client_session.h"
#include "engine/gui/gui.h"
#include "engine/http/http_requester.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/render/renderer.h"
#include "engine/window/window.h"
#include "ui/screen.h"

namespace talvor::test {

template <class ClockT>
struct ClientRig {
    ClockT clock;
    FrameLoop loop{clock};
    MemoryNetwork network{loop};
    MultiplayerLayer client_layer{loop};
    ClientSession session{loop, client_layer};
    Config config;
    Window window;
    Gui gui;
    Renderer renderer;
    InputMap input;
    InputChain chain;
    HttpRequester http{loop};
    ScreenContext context{session, config, loop, window, gui, renderer, input, chain, http};

    void bind_default_keys() {
        for (const Config::KeyBinding& b : Config::INPUT_BINDINGS) input.add_key(std::string(b.action), b.scancode);
    }
};

}  // namespace talvor::test
