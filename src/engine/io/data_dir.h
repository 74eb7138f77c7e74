// The per-user data directory: $XDG_DATA_HOME/talvor, or ~/.local/share/talvor when
// XDG_DATA_HOME is unset or empty. Tests point XDG_DATA_HOME at a temporary folder.
#pragma once

#include <filesystem>

#include "engine/io/environment.h"

namespace talvor::io {

std::filesystem::path user_data_dir(const EnvLookup& env = process_env);

}  // namespace talvor::io
