// A fresh data folder per test and a log sink that keeps every line, for the database tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/io/files.h"
#include "engine/loop/clock.h"
#include "server/account_database.h"
#include "support/temp_dir.h"

namespace talvor::test {

struct CapturedLog {
    std::vector<std::string> info;
    std::vector<std::string> error;

    AccountDatabase::LogSink sink() {
        return {[this](const std::string& l) { info.push_back(l); }, [this](const std::string& l) { error.push_back(l); }};
    }
    void clear() {
        info.clear();
        error.clear();
    }
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(io::write_file_atomic(path, text));
}

inline std::string read_text(const std::filesystem::path& path) { return io::read_file(path).value_or("<missing>"); }

}  // namespace talvor::test
