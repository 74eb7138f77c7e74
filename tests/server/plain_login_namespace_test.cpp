// Logins and admin requests from an address outside the private ranges, for real: the test
// makes two network namespaces of its own joined by a veth pair, the server in one at
// 203.0.113.1 and a load-test client in the other at 203.0.113.2 (a documentation range, so
// a public address that routes nowhere else). With --refuse-plain-logins an ENet login from
// there is refused and a wss:// one passes; the admin port, opened on every address with a
// token, refuses a request from there without it. Needs root (it skips otherwise).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "server/game_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace talvor {
namespace {

constexpr const char* SERVER_IP = "203.0.113.1";
constexpr const char* CLIENT_IP = "203.0.113.2";
constexpr const char* TOKEN = "deneme-belirteci-42";

int run(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::string command;
    for (const std::string& a : args) command += "'" + a + "' ";
    command += "2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[1024];
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (output) *output = out;
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces and the link between them; removed again, with everything in them.
struct Namespaces {
    std::string server;
    std::string client;
    std::string why_not;  // empty once made

    Namespaces() {
        const std::string tag = std::to_string(getpid());
        server = "tlvops-" + tag + "-s";
        client = "tlvops-" + tag + "-c";
        const std::string vs = "tlv" + tag + "s", vc = "tlv" + tag + "c";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", server},
            {"ip", "netns", "add", client},
            {"ip", "link", "add", vs, "netns", server, "type", "veth", "peer", "name", vc, "netns", client},
            {"ip", "-n", server, "addr", "add", std::string(SERVER_IP) + "/24", "dev", vs},
            {"ip", "-n", client, "addr", "add", std::string(CLIENT_IP) + "/24", "dev", vc},
            {"ip", "-n", server, "link", "set", vs, "up"},
            {"ip", "-n", client, "link", "set", vc, "up"},
            {"ip", "-n", server, "link", "set", "lo", "up"},
            {"ip", "-n", client, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            std::string said;
            if (run(step, &said) != 0) {
                why_not = step[0] + " " + step[1] + " " + step[2] + ": " + said;
                return;
            }
        }
    }
    ~Namespaces() {
        run({"ip", "netns", "del", server});
        run({"ip", "netns", "del", client});
    }
};

// A program in a namespace, its output in a file.
struct Program {
    pid_t pid = -1;
    std::filesystem::path log;

    Program(const std::string& ns, const std::vector<std::string>& env, const std::vector<std::string>& args,
            std::filesystem::path log_file)
        : log(std::move(log_file)) {
        std::vector<std::string> all = {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/env"};
        all.insert(all.end(), env.begin(), env.end());
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string output() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The first capture of the first line that matches, or "" when none came in time.
    std::string wait_for(const std::regex& pattern, double seconds = 30.0) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::istringstream lines(output());
            std::string line;
            std::smatch m;
            while (std::getline(lines, line))
                if (std::regex_search(line, m, pattern)) return m.size() > 1 ? m[1].str() : line;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }
};

class PlainLogins : public ::testing::Test {
protected:
    void SetUp() override {
        binary = std::getenv("TALVOR_BINARY") ? std::getenv("TALVOR_BINARY") : "";
        if (binary.empty()) GTEST_SKIP() << "TALVOR_BINARY is not set";
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; this run is not root";
        if (access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "ip (package iproute2) is missing";
        ns = std::make_unique<Namespaces>();
        if (!ns->why_not.empty()) GTEST_SKIP() << "network namespaces cannot be made here: " << ns->why_not;
        key = std::filesystem::path(TALVOR_TEST_BINARY_DIR) / "share/talvor/certs/server.key";
    }

    std::unique_ptr<Program> start_server(const std::vector<std::string>& extra, const std::string& tag) {
        std::vector<std::string> args = {binary, "--server", "--port=" + std::to_string(PORT), "--refuse-plain-logins",
                                         "--admin-port=" + std::to_string(ADMIN_PORT), "--admin-address=0.0.0.0"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<Program>(
            ns->server,
            std::vector<std::string>{"-u", "DISPLAY", "-u", "TLV_API_URL", "XDG_DATA_HOME=" + (dir.path() / tag).string(),
                                     "TLV_ADMIN_TOKEN=" + std::string(TOKEN), "TLV_NET_THREADS=1"},
            args, dir.path() / (tag + ".log"));
        EXPECT_FALSE(p->wait_for(std::regex("portunda dinleniyor"), 20.0).empty()) << p->output();
        return p;
    }

    // One load-test bot against `address` from namespace `where`; its first report line.
    std::string one_bot(const std::string& where, const std::string& address, const std::string& tag) {
        Program bot(where, {"-u", "DISPLAY", "XDG_DATA_HOME=" + (dir.path() / tag).string(), "TLV_LOADTEST_THREADS=1"},
                    {binary, "--client", "--loadtest=1", "--address=" + address, "--port=" + std::to_string(PORT)},
                    dir.path() / (tag + ".log"));
        // The report once the bot has an outcome: online, or a failure counted.
        return bot.wait_for(std::regex(R"(^(\[Yük\] çevrimiçi (1/1|0/1 .*hatalar).*)$)"), 40.0);
    }

    static constexpr int PORT = 27777;
    static constexpr int ADMIN_PORT = 27778;
    std::string binary;
    std::filesystem::path key;
    std::unique_ptr<Namespaces> ns;
    test::TempDir dir{"plain-logins"};
};

TEST_F(PlainLogins, EnetFromAPublicAddressIsRefusedLoopbackIsNotAndTheAdminPortWantsItsToken) {
    auto server = start_server({}, "enet");

    const std::string refused = one_bot(ns->client, SERVER_IP, "bot-public");
    EXPECT_NE(refused.find("0/1"), std::string::npos) << refused;
    EXPECT_NE(refused.find(GameServer::PLAIN_LOGIN_MESSAGE), std::string::npos) << refused;

    // The same server still takes a plain login from its own machine.
    const std::string local = one_bot(ns->server, "127.0.0.1", "bot-local");
    EXPECT_NE(local.find("1/1"), std::string::npos) << local;

    // The admin port from the public address: refused without the token, served with it.
    const std::string url = "http://" + std::string(SERVER_IP) + ":" + std::to_string(ADMIN_PORT) + "/metrics";
    std::string said;
    run({"ip", "netns", "exec", ns->client, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url}, &said);
    EXPECT_EQ(said, "401");
    run({"ip", "netns", "exec", ns->client, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
         "Authorization: Bearer wrong", url},
        &said);
    EXPECT_EQ(said, "401");
    run({"ip", "netns", "exec", ns->client, "curl", "-s", "-H", "Authorization: Bearer " + std::string(TOKEN), url},
        &said);
    // The bot registers first: its refused registration is counted.
    EXPECT_NE(said.find("talvor_registrations_total{outcome=\"plain_refused\"} 1"), std::string::npos) << said;
}

TEST_F(PlainLogins, WssFromAPublicAddressPasses) {
    if (!std::filesystem::exists(key)) GTEST_SKIP() << "no development key; run scripts/make_dev_cert.sh";
    auto server = start_server({"--ws", "--tls-key=" + key.string()}, "wss");
    const std::string line =
        one_bot(ns->client, "wss://" + std::string(SERVER_IP) + ":" + std::to_string(PORT), "bot-wss");
    EXPECT_NE(line.find("1/1"), std::string::npos) << line;
}

}  // namespace
}  // namespace talvor
