/*
 * Reads variables through a replaceable lookup; the two helpers differ in how they treat an empty
 * value.
 */
#include "engine/io/environment.h"

#include <cstdlib>

namespace talvor::io {

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    // The copy stays valid if the environment changes later, unlike getenv's pointer.
    return std::string(value);
}

std::string env_or(const EnvLookup& env, const std::string& name, std::string_view fallback) {
    // Calling an empty std::function would throw bad_function_call.
    if (env) {
        if (auto value = env(name)) return *value;
    }
    return std::string(fallback);
}

std::optional<std::string> env_nonempty(const EnvLookup& env, const std::string& name) {
    if (!env) return std::nullopt;
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace talvor::io
