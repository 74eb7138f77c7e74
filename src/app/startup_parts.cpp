// What this build plugs into the start-up object. The client's screens and the load-test
// driver join here as they land (a ScreenFactory of the ui/ and world/ screens; the tools/
// driver made as the "LoadTest" part).
#include "app/startup.h"
#include "ui/screen_factory.h"
#include "tools/load_test.h"

#if TALVOR_CLIENT
#include "app/client/client_app.h"
#include "engine/io/log_sink.h"
#endif

namespace talvor {

Startup::Parts Startup::default_parts() {
    Parts parts;
    parts.load_test = [](FrameLoop& loop, Config& config) -> std::shared_ptr<void> {
        LoadTest::Options options;
        options.password = LoadTest::bot_password(config.environment());
        options.threads = LoadTest::thread_setting(config.environment());
        options.first_bot = LoadTest::first_bot_setting(config.environment());
        return std::make_shared<LoadTest>(loop, config, std::move(options));
    };
#if TALVOR_CLIENT
    parts.screens = [](Startup& startup) -> std::unique_ptr<ScreenFactory> {
        auto app = std::make_unique<ClientApp>(startup.loop(), *startup.session(), startup.config());
        std::string error;
        if (!app->open(&error)) {
            LogSink::standard().write_error("Pencere açılamadı: " + error);
            return nullptr;
        }
        return app;
    };
#endif
    return parts;
}

}  // namespace talvor
