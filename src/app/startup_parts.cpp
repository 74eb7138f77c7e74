// What this build plugs into the start-up object. The client's screens and the load-test
// driver join here as they land (a ScreenFactory of the ui/ and world/ screens; the tools/
// driver made as the "LoadTest" part).
#include "app/startup.h"
#include "app/startup_screens.h"
#include "tools/load_test.h"

namespace talvor {

Startup::Parts Startup::default_parts() {
    Parts parts;
    parts.load_test = [](FrameLoop& loop, Config& config) -> std::shared_ptr<void> {
        LoadTest::Options options;
        options.password = LoadTest::bot_password(config.environment());
        return std::make_shared<LoadTest>(loop, config, std::move(options));
    };
    return parts;
}

}  // namespace talvor
