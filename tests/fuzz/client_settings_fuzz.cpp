// Fuzz target for the client settings file ("client.cfg"). The input is cut at the first NUL
// byte into the file's text and a value that the login screen stores. Reading never crashes;
// what was read is written back as a file that reads the same (a save keeps every key it
// found); and storing the value keeps every other key and reads back exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/text/text.h"
#include "ui/client_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using talvor::ClientSettings;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string text(input.substr(0, cut));

    const ClientSettings::Sections read = ClientSettings::parse(text);
    for (const auto& [section, keys] : read) {
        if (section.empty() || !talvor::text::is_valid_utf8(section)) std::abort();
        for (const auto& [key, value] : keys)
            if (key.empty() || !talvor::text::is_valid_utf8(key) || !talvor::text::is_valid_utf8(value)) std::abort();
    }
    if (ClientSettings::parse(ClientSettings::format(read)) != read) std::abort();

    // The values the screen stores are UTF-8 text: a trimmed user name, a server URL.
    if (cut == std::string_view::npos) return 0;
    const std::string value(input.substr(cut + 1));
    if (!talvor::text::is_valid_utf8(value)) return 0;
    ClientSettings::Sections stored = read;
    stored[ClientSettings::SECTION_LOGIN][(data[0] & 1) ? ClientSettings::KEY_USERNAME : ClientSettings::KEY_LAST_SERVER] =
        value;
    if (ClientSettings::parse(ClientSettings::format(stored)) != stored) std::abort();
    return 0;
}
