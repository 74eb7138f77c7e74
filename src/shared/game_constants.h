// The fixed constants that client and server share, so that both roles built from the same
// source always agree. Config exposes them under the same names (Config::MAX_PLAYERS);
// server code, which sits below Config, reads them from here.
#pragma once

#include <cstdint>

namespace talvor {

struct GameConstants {
    static constexpr int PROTOCOL_VERSION = 4;
    static constexpr int DEFAULT_PORT = 7777;
    static constexpr int DEFAULT_WS_PORT = 8080;
    static constexpr const char* DEFAULT_ADDRESS = "127.0.0.1";
    static constexpr int MAX_PLAYERS = 256;
    static constexpr int SERVER_TICK_RATE = 20;
    static constexpr int CLIENT_SEND_RATE = 20;
    static constexpr double MOVE_SPEED = 6.0;
    static constexpr double JUMP_VELOCITY = 5.0;
    static constexpr double LOGIN_TIMEOUT = 20.0;
    static constexpr double LOBBY_TIMEOUT = 600.0;
    static constexpr int USERNAME_MIN_LENGTH = 3;
    static constexpr int USERNAME_MAX_LENGTH = 16;
    static constexpr int PASSWORD_MIN_LENGTH = 6;
    static constexpr int PASSWORD_MAX_LENGTH = 64;
    static constexpr int MAX_CHARACTERS = 4;
    static constexpr int MAX_FAILED_LOGINS = 5;
    static constexpr double LOGIN_LOCKOUT_SECONDS = 60.0;
    static constexpr const char* PINNED_CERT_PATH = "certs/server.crt";  // within the packaged resources
    static constexpr const char* PINNED_CERT_NAME = "talvor-sunucu";
    static constexpr double AUTOSAVE_INTERVAL = 60.0;
    static constexpr double HEARTBEAT_INTERVAL = 60.0;
    static constexpr int NAME_MIN_LENGTH = 3;
    static constexpr int NAME_MAX_LENGTH = 16;
    static constexpr int CHAT_MAX_LENGTH = 200;
    static constexpr double CHAT_COOLDOWN = 0.5;
    static constexpr double AOI_CELL_SIZE = 32.0;
    static constexpr double AOI_ENTER_RADIUS = 60.0;
    static constexpr double AOI_LEAVE_RADIUS = 70.0;
    static constexpr int AOI_MAX_VISIBLE = 40;
    static constexpr double SNAPSHOT_KEYFRAME_INTERVAL = 1.0;
    static constexpr int LAYER_CAPACITY = 80;
    static constexpr int LAYER_SOLO_CAP = 20;
    static constexpr int PARTY_MAX_SIZE = 4;
    static constexpr double STATS_INTERVAL = 30.0;
};

}  // namespace talvor
