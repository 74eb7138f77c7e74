// The server directory's answer, decoded apart from the login screen so that the decoding of
// this outside input can be tested and fuzzed on its own: a JSON object whose "url" names the
// game server ("ws://" or "wss://"), with the "protocol" that server speaks and the newest
// "app_version". Anything else in the body is ignored; a body that names no usable URL decodes
// to an empty answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvor {

struct DirectoryAnswer {
    std::string url;          // "" when the body names no usable WebSocket URL
    int64_t protocol = 0;     // the integer part of "protocol"; 0 when absent or not a number
    std::string app_version;  // "" when none
};

// "protocol" and "app_version" are read only when "url" is usable.
DirectoryAnswer decode_directory_answer(std::string_view body);

}  // namespace talvor
