// The client's screens without a window: a real GameServer behind a server Net on the
// in-memory network, the client's Net, and a ScreenContext whose window, GUI and renderer are
// made but never opened (the logic never touches them). The login screen connects through the
// in-memory network and records the address it was asked for.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "client_rig.h"
#include "core/config.h"
#include "core/client_session.h"
#include "core/server_endpoint.h"
#include "engine/events/signal.h"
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
#include "server/game_server.h"
#include "support/logged_game_server.h"
#include "support/pump.h"
#include "support/temp_dir.h"
#include "ui/login_screen.h"
#include "ui/screen.h"

namespace talvor::screens_test {

struct ConnectCall {
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    bool register_ = false;
};

class ScreenFixture : public ::testing::Test, protected test::ClientRig<ManualClock> {
protected:
    ScreenFixture()
        : dir(test::make_temp_dir("screens_fixture")),
          server_layer(loop),
          server(loop, server_layer, server_settings()) {
        // No directory unless a test names one; the fallback is never dialled for real.
        config.DIRECTORY_URL.clear();
        config.DOWNLOAD_URL = "https://indir.example/indir";
        config.FALLBACK_SERVER_URL = "wss://127.0.0.1:8080";
        EXPECT_FALSE(server.start_server_with(network.make_server()));
        events += session.auth_succeeded.connect(
            [this](const std::string& account, const std::vector<CharacterSummary>&) { auths.push_back(account); });
        events += session.login_succeeded.connect([this] { ++entered; });
        events += session.disconnected.connect([this](const std::string& r) { disconnects.push_back(r); });
    }
    ~ScreenFixture() override {
        events.clear();
        session.close();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    ServerEndpoint::Settings server_settings() {
        ServerEndpoint::Settings s;
        s.log.info = [this](const std::string& l) { server_lines.push_back(l); };
        s.log.error = [this](const std::string& l) { server_lines.push_back(l); };
        s.make_game_server = test::logged_game_server((dir / "server_data").string(), server_lines);
        return s;
    }

    // Login options: client.cfg in the test's folder, connections over the in-memory network.
    LoginScreen::Options login_options() {
        LoginScreen::Options o;
        o.settings_path = dir / "client.cfg";
        o.connect = [this](const std::string& host, int port, const std::string& user, const std::string& password,
                           bool register_) -> std::error_code {
            connects.push_back({host, port, user, password, register_});
            if (refuse_connect) return std::make_error_code(std::errc::connection_refused);
            return session.connect_and_auth_with(network.make_client(), user, password, register_);
        };
        o.log = [this](const std::string& line) { log_lines.push_back(line); };
        o.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        return o;
    }

    // Frames on the manual clock: the in-memory network delivers at each poll.
    void pump(int frames = 4, int ms = 16) {
        for (int i = 0; i < frames; ++i) {
            clock.advance_ms(ms);
            loop.step(ms / 1000.0);
        }
    }

    // The clock, loop, in-memory network, client session and screen context come from
    // ClientRig.
    std::filesystem::path dir;
    MultiplayerLayer server_layer;
    ServerEndpoint server;

    bool refuse_connect = false;
    std::vector<ConnectCall> connects;
    std::vector<std::string> log_lines, opened, server_lines, auths, disconnects;
    int entered = 0;
    ConnectionSet events;
};

}  // namespace talvor::screens_test
