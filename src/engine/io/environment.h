// The one way to read the process environment. Code that needs a variable takes an EnvLookup,
// so tests feed a table instead of changing the real environment; process_env reads the real one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::io {

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

std::optional<std::string> process_env(const std::string& name);

// The variable's value when it is set (even to an empty text), else `fallback`. An empty lookup
// sees no variable at all.
std::string env_or(const EnvLookup& env, const std::string& name, std::string_view fallback);

// The variable's value when it is set and not empty, else nothing.
std::optional<std::string> env_nonempty(const EnvLookup& env, const std::string& name);

}  // namespace talvor::io
