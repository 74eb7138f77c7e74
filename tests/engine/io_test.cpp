// The environment seam, the log sink and the data directory, fed from tables instead of the
// process environment.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>

#include "engine/io/data_dir.h"
#include "engine/io/environment.h"
#include "engine/io/files.h"
#include "engine/io/log_sink.h"

namespace talvor {
namespace {

// The returned lookup owns its map, so it stays valid after the argument is gone. A missing name
// gives nullopt, which keeps it apart from a variable set to the empty string.
io::EnvLookup table(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Environment, SetEmptyAndMissingVariables) {
    // "BOS" is set but empty and "YOK" is left out of the table, so the two cases can be told
    // apart. A null lookup behaves like one that finds nothing.
    const io::EnvLookup env = table({{"BOS", ""}, {"DOLU", "deger"}});
    EXPECT_EQ(io::env_or(env, "DOLU", "yedek"), "deger");
    EXPECT_EQ(io::env_or(env, "BOS", "yedek"), "");  // set to empty still replaces the fallback
    EXPECT_EQ(io::env_or(env, "YOK", "yedek"), "yedek");
    EXPECT_EQ(io::env_or(nullptr, "DOLU", "yedek"), "yedek");
    EXPECT_EQ(io::env_nonempty(env, "DOLU"), "deger");
    EXPECT_EQ(io::env_nonempty(env, "BOS"), std::nullopt);
    EXPECT_EQ(io::env_nonempty(env, "YOK"), std::nullopt);
    EXPECT_EQ(io::env_nonempty(nullptr, "DOLU"), std::nullopt);
}

TEST(DataDir, FollowsXdgThenHomeThenTheAccountsFolder) {
    const passwd* pw = getpwuid(getuid());
    // Has to stop the test here, since the next line reads through the pointer. That line copies
    // the folder into a path because a later getpwuid call may overwrite the record.
    ASSERT_NE(pw, nullptr);
    const std::filesystem::path account = pw->pw_dir;
    struct Case {
        std::map<std::string, std::string> env;
        std::filesystem::path expected;
    };
    // Rows run from the strongest source to the weakest, and an empty variable counts as unset.
    // XDG_DATA_HOME gets only "talvor" appended, while a home folder gets ".local/share/talvor".
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/tmp/x"}, {"HOME", "/tmp/h"}}, "/tmp/x/talvor"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/tmp/h"}}, "/tmp/h/.local/share/talvor"},
        {{{"HOME", "/tmp/h"}}, "/tmp/h/.local/share/talvor"},
        {{{"HOME", ""}}, account / ".local/share/talvor"},
        {{}, account / ".local/share/talvor"},
    };
    for (const Case& c : cases) EXPECT_EQ(io::user_data_dir(table(c.env)), c.expected);
}

TEST(LogSink, EmptySidesGoToTheStandardStreamsAndGivenOnesAreKept) {
    std::vector<std::string> got;
    // Only the error side is left null, so it alone should be filled in with a standard stream.
    // The empty stdout checked below shows that the given info side is not also echoed there.
    const LogSink sink = LogSink::or_standard([&](const std::string& l) { got.push_back("i " + l); }, nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    sink.write_info("bilgi");
    sink.write_error("hata");
    LogSink{}.write_info("düşer");  // an empty sink drops its lines
    LogSink{}.write_error("düşer");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hata\n");
    EXPECT_EQ(got, std::vector<std::string>{"i bilgi"});
}

TEST(Files, ReadFailureKeepsTheSystemsReason) {
    // The two overloads report the same failure in different forms, one as an error code to
    // compare and one as the system's text for it.
    std::error_code code;
    EXPECT_FALSE(io::read_file("/yok/dosya", code));
    EXPECT_EQ(code, std::errc::no_such_file_or_directory);
    std::string text;
    EXPECT_FALSE(io::read_file("/yok/dosya", &text));
    EXPECT_EQ(text, "No such file or directory");
}

}  // namespace
}  // namespace talvor
