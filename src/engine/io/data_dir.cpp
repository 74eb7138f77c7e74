/*
 * Builds the path from the first source that gives a base, and does not create the folder.
 */
#include "engine/io/data_dir.h"

#include <pwd.h>
#include <unistd.h>

namespace talvor::io {

std::filesystem::path user_data_dir(const EnvLookup& env) {
    if (auto xdg = env_nonempty(env, "XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "talvor";
    std::filesystem::path base;
    if (auto home = env_nonempty(env, "HOME")) {
        base = *home;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        // The password database supplies the home when HOME is unset or empty.
        base = pw->pw_dir;
    } else {
        base = ".";
    }
    return base / ".local" / "share" / "talvor";
}

}  // namespace talvor::io
