// Fuzz target for the server directory's answer, the body of the directory's 200 as the login
// screen decodes it. Beyond not crashing: only a WebSocket URL is taken, the version fields only
// with it; the URL and version are UTF-8 text, the URL survives the settings file unchanged
// (it is remembered as "last_server"), and comparing the version with the game's is consistent
// both ways.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.h"
#include "engine/text/text.h"
#include "ui/client_settings.h"
#include "ui/directory_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using talvor::Config;
    const talvor::DirectoryAnswer answer =
        talvor::decode_directory_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    if (answer.url.empty()) {
        if (answer.protocol != 0 || !answer.app_version.empty()) std::abort();
        return 0;
    }
    if (!Config::is_websocket_url(answer.url) || !talvor::text::is_valid_utf8(answer.url)) std::abort();
    if (answer.protocol < -1000000000 || answer.protocol > 1000000000) std::abort();
    if (!talvor::text::is_valid_utf8(answer.app_version)) std::abort();

    const auto remembered = talvor::ClientSettings::parse(talvor::ClientSettings::format(
        {{talvor::ClientSettings::SECTION_LOGIN, {{talvor::ClientSettings::KEY_LAST_SERVER, answer.url}}}}));
    if (remembered.at(talvor::ClientSettings::SECTION_LOGIN).at(talvor::ClientSettings::KEY_LAST_SERVER) != answer.url)
        std::abort();

    const std::string game = Config::game_version();
    const int forward = Config::compare_versions(answer.app_version, game);
    const int backward = Config::compare_versions(game, answer.app_version);
    if (forward != -backward || Config::compare_versions(answer.app_version, answer.app_version) != 0) std::abort();
    return 0;
}
