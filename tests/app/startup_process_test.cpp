// Runs the real program: the command-line courtesies and the headless server's clean close.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

// The -1 defaults are what a failed spawn returns. Otherwise the caller owns both members: it must
// reap pid and close out_fd.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
};

// The directory is made on the first call and shared by the children of this test program; later
// calls return the same path.
const std::string& data_dir() {
    static const std::string dir = talvor::test::make_temp_dir("program").string();
    return dir;
}

Child spawn(const std::vector<std::string>& args, bool headless) {
    const char* binary = std::getenv("TALVOR_BINARY");
    int pipe_fds[2];
    if (!binary || pipe(pipe_fds) != 0) return {};
    const std::string& dir = data_dir();  // made here, not in each child
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        // The server saves its records on close: keep them out of the user's data directory.
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        if (headless) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        }
        // The pointers refer to the strings in args, which live until execv replaces the process.
        // execv needs the null pointer at the end of the list.
        std::vector<char*> argv{const_cast<char*>(binary)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, and 127 makes the caller's check for 0 fail.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or read_all would never see the end of the
    // output.
    close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// Reads until the writing side is closed, then closes fd itself. Call it before wait_exit: a child
// blocked on a full pipe would never exit.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// A death by signal becomes 128 plus its number, so a server killed by an unhandled SIGTERM gives
// 143 and cannot pass for a clean 0.
int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Linux cuts this name to 15 bytes; "Talvor Sunucu" has 13 and comes back whole. If the file
// cannot be opened the name is empty.
std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TALVOR_BINARY")) GTEST_SKIP() << "TALVOR_BINARY not set";
    }
    // Runs once after the last test of the suite, since the children share one directory. The
    // error_code overload keeps a failed removal from throwing.
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(data_dir(), ec);
    }
};

TEST_F(ProgramTest, HelpAndVersionPrintAndExitZero) {
    Child version = spawn({"--version"}, false);
    EXPECT_TRUE(read_all(version.out_fd).starts_with("talvor "));
    EXPECT_EQ(wait_exit(version.pid), 0);

    Child help = spawn({"--server", "--help"}, true);
    const std::string text = read_all(help.out_fd);
    EXPECT_NE(text.find("--loadtest="), std::string::npos);
    EXPECT_NE(text.find("--address="), std::string::npos);
    EXPECT_EQ(wait_exit(help.pid), 0);
}

TEST_F(ProgramTest, HeadlessServerClosesCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // Port 0: the system picks a free one, so this never meets another test's server.
        Child server = spawn({"--port=0"}, true);
        ASSERT_GT(server.pid, 0);
        // The title is set once the signal handlers stand.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (process_name(server.pid) != "Talvor Sunucu" && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(process_name(server.pid), "Talvor Sunucu");
        kill(server.pid, sig);
        EXPECT_EQ(wait_exit(server.pid), 0);
        close(server.out_fd);
    }
}

}  // namespace
