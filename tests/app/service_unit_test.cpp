// The systemd unit in packaging/ passes `systemd-analyze verify`, with the built program in
// place of the installed one (verify checks that the command exists).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace talvor {
namespace {

TEST(ServiceUnit, SystemdAnalyzeVerifyPasses) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze (package systemd) is missing";
    const char* binary = std::getenv("TALVOR_BINARY");
    ASSERT_NE(binary, nullptr);
    std::ifstream in(std::filesystem::path(TALVOR_TEST_SOURCE_DIR) / "packaging/talvor.service");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    const std::string installed = "/usr/local/bin/talvor";
    const size_t at = unit.find("ExecStart=" + installed);
    ASSERT_NE(at, std::string::npos);
    unit.replace(at + 10, installed.size(), binary);
    // What matters is kept: its own user, the state directory, the descriptor limit, the sandbox.
    for (const char* line : {"DynamicUser=yes", "StateDirectory=talvor", "LimitNOFILE=", "NoNewPrivileges=yes",
                             "ProtectSystem=strict", "CapabilityBoundingSet=\n", "KillSignal=SIGTERM"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;

    test::TempDir dir("unit");
    const auto path = dir.path() / "talvor.service";
    std::ofstream(path) << unit;
    const std::string command = "/usr/bin/systemd-analyze verify --man=no '" + path.string() + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) said += buf;
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(said.find("talvor.service"), std::string::npos) << said;
}

}  // namespace
}  // namespace talvor
