// For ServerEndpoint::Settings::make_game_server: a real GameServer that saves under
// `data_dir` and appends its log lines (information and errors alike) to `lines`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "server/game_server.h"

namespace talvor::test {

inline auto logged_game_server(std::string data_dir, std::vector<std::string>& lines) {
    return [data_dir = std::move(data_dir), &lines](FrameLoop& loop, MultiplayerLayer& layer) {
        GameServer::Options o;
        o.data_dir = data_dir;
        o.log_info = [&lines](const std::string& line) { lines.push_back(line); };
        o.log_error = [&lines](const std::string& line) { lines.push_back(line); };
        return std::make_unique<GameServer>(loop, layer, o);
    };
}

}  // namespace talvor::test
