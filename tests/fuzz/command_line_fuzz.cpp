// Fuzz target for the command line: the input is cut at NUL bytes into arguments (the first
// line of the first piece picks the platform). Reading it must never crash, whatever the
// numbers, signs, equals signs and bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(std::move(current));
    talvor::Config::Platform platform;
    platform.has_display = size > 0 && (data[0] & 1);
    const talvor::Config config(args, platform, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    (void)config.default_server_address();
    (void)config.should_use_directory();
    return 0;
}
