// The page's entry: the settings from the page's address (web/shell.js turns its query into
// arguments and TLV_ variables), then the player's client, as the start-up object makes it for a
// native window. Everything lives on the page's one thread and outlives main(), which returns
// once the browser drives the frames.
#include <emscripten/emscripten.h>

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/client/client_app.h"
#include "app/startup_screen_flow.h"
#include "core/client_session.h"
#include "core/config.h"
#include "engine/io/log_sink.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"

namespace {

struct BrowserClient {
    talvor::Config config;
    talvor::SystemClock clock;
    talvor::FrameLoop loop{clock};
    talvor::MultiplayerLayer layer{loop};
    std::unique_ptr<talvor::ClientSession> session;
    std::unique_ptr<talvor::ClientApp> app;
    std::unique_ptr<talvor::ScreenFlow> flow;
};

BrowserClient* client = nullptr;

}  // namespace

// Text that the page's own text field received (a phone keyboard, an input method, a paste),
// handed to SDL as its text events, in pieces that end on whole characters.
extern "C" EMSCRIPTEN_KEEPALIVE void talvor_text_typed(const char* utf8) {
    if (!utf8) return;
    const size_t length = std::strlen(utf8);
    size_t at = 0;
    while (at < length) {
        size_t take = std::min(length - at, sizeof(SDL_TextInputEvent::text) - 1);
        while (take > 0 && at + take < length && (static_cast<unsigned char>(utf8[at + take]) & 0xC0) == 0x80) --take;
        if (take == 0) break;
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        std::memcpy(e.text.text, utf8 + at, take);
        e.text.text[take] = '\0';
        SDL_PushEvent(&e);
        at += take;
    }
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    talvor::Config::Platform platform;
    platform.has_display = true;
    platform.mobile = EM_ASM_INT({ return /Android|iPhone|iPad|iPod|Mobile/.test(navigator.userAgent) ? 1 : 0; }) != 0;

    client = new BrowserClient;
    client->config = talvor::Config(args, platform, talvor::io::process_env);
    // A page is always the player's client; it has no server role and no load test.
    client->config.is_server = false;
    client->config.loadtest_count = 0;
    client->session = std::make_unique<talvor::ClientSession>(client->loop, client->layer);
    client->app = std::make_unique<talvor::ClientApp>(client->loop, *client->session, client->config);
    std::string error;
    if (!client->app->open(&error)) {
        talvor::LogSink::standard().write_error("Pencere açılamadı: " + error);
        return 1;
    }
    client->flow = std::make_unique<talvor::ScreenFlow>(client->loop, *client->session, *client->app,
                                                          client->config.autologin_name);
    client->flow->start();
    return client->app->run(client->loop);
}
