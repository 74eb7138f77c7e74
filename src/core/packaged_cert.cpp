/*
 * Finds the TLS certificate file by trying an environment override, then the places relative to
 * the running binary, then the install and build directories fixed at compile time. It returns a
 * path, not the contents, and the caller handles a file that cannot be read.
 */
#include "core/packaged_cert.h"

#include <filesystem>
#include <vector>

#include "build_info.h"
#include "shared/game_constants.h"

namespace talvor {

namespace {

std::string exe_dir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.parent_path().string();
}

}  // namespace

std::string packaged_cert_path(const io::EnvLookup& env) {
    if (auto path = io::env_nonempty(env, "TALVOR_CERT_PATH")) return *path;
    const std::string rel = std::string("share/talvor/") + GameConstants::PINNED_CERT_PATH;
    std::vector<std::string> candidates;
    const std::string dir = exe_dir();
    if (!dir.empty()) {
        candidates.push_back(dir + "/../" + rel);  // installed: <prefix>/bin/talvor
        candidates.push_back(dir + "/" + rel);     // build tree: <build>/talvor
    }
    candidates.push_back(std::string(build::INSTALL_PREFIX) + "/" + rel);
    candidates.push_back(std::string(build::BINARY_DIR) + "/" + rel);
    for (const std::string& c : candidates) {
        std::error_code ec;
        // Errors count as "not here" and do not throw, so one unreadable directory cannot end the
        // search.
        if (std::filesystem::is_regular_file(c, ec)) return std::filesystem::path(c).lexically_normal().string();
    }
    // Never reads an empty vector, since the install and build candidates are added
    // unconditionally.
    return std::filesystem::path(candidates.front()).lexically_normal().string();
}

}  // namespace talvor
