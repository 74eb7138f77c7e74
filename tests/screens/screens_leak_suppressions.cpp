// Leak reports under AddressSanitizer are about our code only: the screen tests open real
// windows, and SDL's D-Bus connection, fontconfig's caches and Mesa's software rasteriser keep
// memory until exit on purpose; the rasteriser is pinned in memory so that its frames still
// have names at exit.
#include <dlfcn.h>

#include <initializer_list>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n"
           "leak:libLLVM\n"
           "leak:swrast_dri.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libX11.so\n";
}

namespace {
struct PinDrivers {
    PinDrivers() {
        for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            dlopen(lib, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        }
    }
};
const PinDrivers pin_drivers;
}  // namespace
