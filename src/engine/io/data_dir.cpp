#include "engine/io/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace talvor::io {

std::filesystem::path user_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] != '\0') return std::filesystem::path(xdg) / "talvor";
    const char* home = std::getenv("HOME");
    std::filesystem::path base;
    if (home != nullptr && home[0] != '\0') {
        base = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        base = pw->pw_dir;
    } else {
        base = ".";
    }
    return base / ".local" / "share" / "talvor";
}

}  // namespace talvor::io
