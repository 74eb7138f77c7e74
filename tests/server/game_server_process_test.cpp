// The real program as a server: SIGTERM with a player in the world stores its position and
// exits with 0.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <regex>

#include "engine/net/enet_transport.h"
#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;

struct ServerProcess {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    // Starts the program as a server on a free port with its data under data_home.
    bool start(const std::filesystem::path& data_home) {
        const char* binary = std::getenv("TALVOR_BINARY");
        int fds[2];
        if (!binary || pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            unsetenv("TLV_API_URL");
            unsetenv("TLV_API_TOKEN");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            execl(binary, binary, "--server", "--port=0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        return pid > 0;
    }

    // Reads standard output until a line matches; returns the first capture.
    std::string wait_for(const std::regex& pattern, double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        size_t scanned = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t nl;
            while ((nl = output.find('\n', scanned)) != std::string::npos) {
                std::smatch m;
                const std::string line = output.substr(scanned, nl - scanned);
                scanned = nl + 1;
                if (std::regex_search(line, m, pattern)) return m.size() > 1 ? m[1].str() : line;
            }
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<size_t>(n));
        }
        return {};
    }

    int wait_exit() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

TEST(GameServerProcess, SigtermWithAPlayerInTheWorldStoresItsPositionAndExitsZero) {
    const char* binary = std::getenv("TALVOR_BINARY");
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    const auto home = testing::fresh_temp_dir("process");
    ServerProcess server;
    ASSERT_TRUE(server.start(home));
    const std::string port = server.wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
    ASSERT_FALSE(port.empty()) << server.output;

    SystemClock clock;
    FrameLoop loop(clock);
    Client c(loop);
    std::error_code error;
    c.layer.install(make_enet_client(loop, "127.0.0.1", std::stoi(port), 5.0, error));
    ASSERT_FALSE(error);
    testing::record_calls(c);
    ASSERT_TRUE(pump_real_time_until(loop, [&] { return c.layer.status() == ConnectionStatus::connected; }));
    auto request = [&](const auto& call, const std::function<bool()>& answered) {
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, call));
        return pump_real_time_until(loop, answered);
    };
    ASSERT_TRUE(request(rpc::RequestAuth{"kapanis", "sifre123", GameConstants::PROTOCOL_VERSION, true},
                        [&] { return c.count<rpc::AuthResult>() == 1; }));
    ASSERT_TRUE(c.last<rpc::AuthResult>().ok);
    ASSERT_TRUE(request(rpc::RequestCreateCharacter{"Kapanis", 0, 1, 0},
                        [&] { return c.count<rpc::CharactersUpdated>() == 1; }));
    const auto list = c.last<rpc::CharactersUpdated>().character_list;
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(request(rpc::RequestEnterWorld{list[0].id}, [&] { return c.count<rpc::LoginAccepted>() == 1; }));

    Vec3f pos = c.last<rpc::LoginAccepted>().pos;
    for (int i = 0; i < 5; ++i) {
        pos.x += 0.5f;
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, rpc::SubmitState{pos, 1.5}));
        pump_real_time_until(loop, [] { return false; }, 0.06);
    }
    pump_real_time_until(loop, [] { return false; }, 0.3);  // let the last report arrive
    ASSERT_EQ(c.count<rpc::CorrectPosition>(), 0u);

    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);

    AccountDatabase db(clock, home / "talvor" / "server_data", {[](const std::string&) {}, [](const std::string&) {}});
    db.load_local();
    const auto rec = db.character_record(list[0].id);
    EXPECT_FLOAT_EQ(rec.value("x", 0.0f), pos.x);
    EXPECT_DOUBLE_EQ(rec.value("rot", 0.0), 1.5);
    EXPECT_NE(rec.value("last_seen", std::string()), "");
}

}  // namespace
}  // namespace talvor
