// Temporary folders for tests and benchmarks: each one new and empty, under the system's
// temporary folder, named talvor_<tag>_XXXXXX so a leftover tells which test made it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace talvor::test {

// Makes a new folder and leaves it to the caller. Throws when none can be made: a test must
// not fall back to writing where it runs.
inline std::filesystem::path make_temp_dir(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("talvor_" + tag + "_XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::filesystem::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
    return pattern;
}

// Owns a new folder and removes it, with everything in it, when it goes.
class TempDir {
public:
    explicit TempDir(const std::string& tag) : _path(make_temp_dir(tag)) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

}  // namespace talvor::test
