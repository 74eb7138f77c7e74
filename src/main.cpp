// Process entry: settings first (the command line is read once), then the start-up object.
#include <cstdio>

#include "core/config.h"
#include "app/startup.h"

int main(int argc, char** argv) {
    // Log lines must reach a pipe or a journal as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    talvor::Config config = talvor::Config::from_process(argc, argv);
    if (config.help_requested) {
        std::fputs(talvor::Config::help_text().c_str(), stdout);
        return 0;
    }
    if (config.version_requested) {
        std::printf("talvor %s\n", talvor::Config::game_version().c_str());
        return 0;
    }
    talvor::Startup startup(config);
    return startup.run();
}
