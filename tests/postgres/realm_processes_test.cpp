// Three real server programs of one realm: one private PostgreSQL and one private nats-server,
// each process configured only through its environment (TLV_DATABASE_URL, TLV_NATS_URL,
// TLV_LAYER_OFFSET), players on real ENet sockets. Race chat, "/who", the online count and the
// newest-login kick must cross the processes as the realm's. And the developer's realm
// (scripts/realm_local.sh) must start such a realm, wired the same way, and stop all of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/net/enet_transport.h"
#include "postgres/pg_fixture.h"
#include "server/server_process.h"
#include "support/child_process.h"
#include "support/http_get.h"
#include "support/nats_server_process.h"

#include <nats/nats.h>

namespace talvor {
namespace {

using testing::Client;
using testing::ServerProcess;
using C = GameConstants;

constexpr const char* KICK_TEXT = "Hesabına başka bir cihazdan giriş yapıldı.";

class RealmProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binary = std::getenv("TALVOR_BINARY");
        if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
        if (!std::filesystem::exists(test::PgServer::BIN))
            GTEST_SKIP() << "PostgreSQL 15 is not installed (package postgresql): " << test::PgServer::BIN;
        const std::string nats_program = test::NatsServerProcess::program_path();
        if (!std::filesystem::exists(nats_program))
            GTEST_SKIP() << "nats-server is not installed (package nats-server)";
        ASSERT_TRUE(testing::shared_pg().ok()) << "the private PostgreSQL did not start";
        url = testing::shared_pg().new_database();
        ASSERT_FALSE(url.empty());
        nats = std::make_unique<test::NatsServerProcess>();
        ASSERT_TRUE(nats->ok()) << "nats-server did not start (" << nats_program << ")";
    }

    // Starts process k (0, 1, 2) with the layers from k * 100 + 1; returns its port.
    int start(int k) {
        const std::filesystem::path home = dir.path() / ("p" + std::to_string(k));
        std::filesystem::create_directories(home);
        ServerProcess& s = servers[k];
        EXPECT_TRUE(s.start(home,
                            {{"TLV_DATABASE_URL", url},
                             {"TLV_NATS_URL", nats->url()},
                             {"TLV_LAYER_OFFSET", std::to_string(k * 100)}},
                            true));
        EXPECT_FALSE(s.wait_for(std::regex("^\\[Diyar\\] Mesaj yoluna bağlanıldı")).empty()) << s.output;
        const std::string port = s.wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
        EXPECT_FALSE(port.empty()) << s.output;
        return port.empty() ? 0 : std::stoi(port);
    }

    // A player's connection on one loop shared by all, which every wait pumps.
    Client& connect(int port) {
        auto c = std::make_unique<Client>(loop);
        std::error_code error;
        c->layer.install(make_enet_client(loop, "127.0.0.1", port, 5.0, error));
        EXPECT_FALSE(error) << error.message();
        testing::record_calls(*c);
        Client& raw = *c;
        clients.push_back(std::move(c));
        EXPECT_TRUE(until([&] { return raw.layer.status() == ConnectionStatus::connected; }));
        return raw;
    }

    bool until(const std::function<bool()>& pred, double seconds = 15.0) {
        return testing::pump_real_time_until(loop, pred, seconds);
    }
    void wait(double seconds) { testing::pump_real_time_for(loop, seconds); }

    template <class T, class Call>
    T ask(Client& c, const Call& call) {
        const size_t before = c.count<T>();
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, call));
        EXPECT_TRUE(until([&] { return c.count<T>() > before; })) << Call::spec.name;
        return c.count<T>() > before ? c.last<T>() : T{};
    }

    // Registers the account of `name`, makes its character and enters the world.
    Client& enter(int port, const std::string& name, int race) {
        Client& c = connect(port);
        EXPECT_TRUE(ask<rpc::AuthResult>(c, rpc::RequestAuth{name, "sifre123", C::PROTOCOL_VERSION, true}).ok) << name;
        const auto made = ask<rpc::CharactersUpdated>(c, rpc::RequestCreateCharacter{name, race, 0, 0});
        EXPECT_EQ(made.character_list.size(), 1u) << name << ": " << made.message;
        if (!made.character_list.empty()) ask<rpc::LoginAccepted>(c, rpc::RequestEnterWorld{made.character_list[0].id});
        return c;
    }

    static int64_t count_seen(const Client& c) {
        const auto all = c.all<rpc::ReceiveOnlineCount>();
        return all.empty() ? -1 : all.back().count;
    }
    static size_t heard(const Client& c, const std::string& from, const std::string& text) {
        size_t n = 0;
        for (const auto& m : c.all<rpc::ReceiveChat>()) n += m.from_name == from && m.text == text ? 1 : 0;
        return n;
    }

    std::string url;
    std::unique_ptr<test::NatsServerProcess> nats;
    test::TempDir dir{"realm_processes"};
    ServerProcess servers[3];
    SystemClock clock;
    FrameLoop loop{clock};
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(RealmProcesses, ThreeProgramsShareRaceChatWhoTheCountAndTheNewestLogin) {
    const int ports[3] = {start(0), start(1), start(2)};
    ASSERT_TRUE(ports[0] > 0 && ports[1] > 0 && ports[2] > 0);
    Client& ayse = enter(ports[0], "Ayse", 0);
    Client& ejder = enter(ports[0], "Ejder", 1);
    Client& burak = enter(ports[1], "Burak", 0);
    Client& deniz = enter(ports[1], "Deniz", 1);
    Client& cem = enter(ports[2], "Cem", 0);
    const std::vector<Client*> everyone = {&ayse, &ejder, &burak, &deniz, &cem};

    // The realm's count reaches every player on every process.
    ASSERT_TRUE(until([&] {
        for (Client* c : everyone)
            if (count_seen(*c) != 5) return false;
        return true;
    })) << count_seen(ayse) << " " << count_seen(burak) << " " << count_seen(cem);

    // A line reaches the race on the other two processes, once, and not the other race.
    for (Client* c : everyone) c->clear();
    // A player's chat cool-down counts from 0 on the process's clock, which starts with the
    // process: a line in its first half second would be dropped.
    wait(C::CHAT_COOLDOWN);
    ASSERT_TRUE(rpc::send(ayse.layer, SERVER_PEER_ID, rpc::SubmitChat{"selam diyar"}));
    ASSERT_TRUE(until([&] { return heard(burak, "Ayse", "selam diyar") && heard(cem, "Ayse", "selam diyar"); }));
    wait(0.3);
    EXPECT_EQ(heard(ayse, "Ayse", "selam diyar"), 1u);
    EXPECT_EQ(heard(burak, "Ayse", "selam diyar"), 1u);
    EXPECT_EQ(heard(cem, "Ayse", "selam diyar"), 1u);
    EXPECT_EQ(heard(ejder, "Ayse", "selam diyar") + heard(deniz, "Ayse", "selam diyar"), 0u);

    // "/who" on the third process: its own player first, then the others, each in the layer
    // numbers of its own process.
    cem.clear();
    ASSERT_TRUE(rpc::send(cem.layer, SERVER_PEER_ID, rpc::SubmitChat{"/who"}));
    ASSERT_TRUE(until([&] { return !cem.system_lines().empty(); }));
    const std::string who = cem.system_lines().front();
    const std::string race0(GameData::race_name(0)), race1(GameData::race_name(1));
    EXPECT_EQ(who.rfind("Çevrimiçi (5): Cem (" + race0 + ") [K201]", 0), 0u) << who;
    for (const std::string& entry : {"Ayse (" + race0 + ") [K1]", "Ejder (" + race1 + ") [K1]",
                                     "Burak (" + race0 + ") [K101]", "Deniz (" + race1 + ") [K101]"})
        EXPECT_NE(who.find(entry), std::string::npos) << entry << " in " << who;

    // Ayse's account logging in on the third process: the session on the first is kicked with
    // the design's text, and the realm's count falls by one on the other processes.
    Client& again = connect(ports[2]);
    ASSERT_TRUE(ask<rpc::AuthResult>(again, rpc::RequestAuth{"AYSE", "sifre123", C::PROTOCOL_VERSION, false}).ok);
    ASSERT_TRUE(until([&] { return ayse.count<rpc::LoginRejected>() == 1; }));
    EXPECT_EQ(ayse.last<rpc::LoginRejected>().reason, KICK_TEXT);
    ASSERT_TRUE(until([&] { return heard(burak, "", "Ayse oyundan ayrıldı.") == 1 && count_seen(burak) == 4; }));
    EXPECT_EQ(again.count<rpc::LoginRejected>(), 0u);

    for (ServerProcess& s : servers) kill(s.pid, SIGTERM);
    for (ServerProcess& s : servers) EXPECT_EQ(s.wait_exit(), 0) << s.output;
}

// The assignments of the script's realm.env: NAME=value, or NAME=(a b ...) for a list.
std::map<std::string, std::vector<std::string>> read_realm_env(const std::filesystem::path& file) {
    std::map<std::string, std::vector<std::string>> vars;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        std::vector<std::string> items;
        if (value.size() >= 2 && value.front() == '(' && value.back() == ')') {
            std::istringstream words(value.substr(1, value.size() - 2));
            for (std::string w; words >> w;) items.push_back(w);
        } else {
            items.push_back(value);
        }
        vars[line.substr(0, eq)] = items;
    }
    return vars;
}

bool tcp_port_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return open;
}

int port_of(const std::string& url) { return std::atoi(url.c_str() + url.rfind(':') + 1); }

TEST_F(RealmProcesses, TheDevelopersRealmScriptWiresTheProcessesAndStopsEverything) {
    const std::filesystem::path build = std::filesystem::path(std::getenv("TALVOR_BINARY")).parent_path();
    if (!std::filesystem::exists(build / "talvor-directory-service")) GTEST_SKIP() << "the directory service is not built";
    test::TempDir data("realm_script");
    test::ChildProcess script({"/bin/bash", std::string(TALVOR_TEST_SOURCE_DIR) + "/scripts/realm_local.sh", "--build",
                               build.string(), "--no-build", "--no-client", "--quiet", "--processes", "2", "--seconds",
                               "60", "--data", data.path().string()},
                              {}, {"DISPLAY", "WAYLAND_DISPLAY", "TLV_DATABASE_URL", "TLV_NATS_URL"});
    ASSERT_TRUE(until([&] {
        script.read();
        return std::filesystem::exists(data.path() / "realm.env");
    }, 60.0)) << script.output();
    auto env = read_realm_env(data.path() / "realm.env");
    ASSERT_EQ(env["REALM_URLS"].size(), 2u) << script.output();

    // Each process on the shared bus and database, numbering its layers from its offset.
    Client& first = enter(port_of(env["REALM_URLS"][0]), "Ilk", 0);
    Client& second = enter(port_of(env["REALM_URLS"][1]), "Ikinci", 0);
    EXPECT_EQ(first.last<rpc::ReceiveLayer>().layer, 1);
    EXPECT_EQ(second.last<rpc::ReceiveLayer>().layer, 101);
    ASSERT_TRUE(until([&] { return count_seen(first) == 2 && count_seen(second) == 2; }));
    // The bus takes only the run's token, which the processes have.
    natsConnection* stranger = nullptr;
    const std::string no_token = "nats://127.0.0.1:" + std::to_string(port_of(env["NATS_URL"][0]));
    EXPECT_NE(natsConnection_ConnectTo(&stranger, no_token.c_str()), NATS_OK);
    if (stranger) natsConnection_Destroy(stranger);

    // The directory names a process of the realm once it has heard their loads (every 2 s).
    const int directory_port = port_of(env["DIRECTORY_URL"][0].substr(0, env["DIRECTORY_URL"][0].rfind('/')));
    test::GetAnswer answer;
    EXPECT_TRUE(until([&] {
        answer = test::http_get(directory_port, "/adres");
        return answer.status == 200;
    }, 10.0)) << answer.status;
    EXPECT_TRUE(answer.body.find(env["REALM_URLS"][0]) != std::string::npos ||
                answer.body.find(env["REALM_URLS"][1]) != std::string::npos)
        << answer.body;

    // SIGTERM stops everything and keeps the given folder.
    script.signal(SIGTERM);
    EXPECT_EQ(script.wait_exit(60.0, [&] { wait(0.01); }), 143) << script.output();
    EXPECT_NE(script.output().find("realm stopped; kept in " + data.path().string()), std::string::npos) << script.output();
    EXPECT_FALSE(tcp_port_open(port_of(env["NATS_URL"][0])));
    EXPECT_FALSE(tcp_port_open(port_of(env["DIRECTORY_URL"][0].substr(0, env["DIRECTORY_URL"][0].rfind('/')))));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "pg" / "postmaster.pid"));
    EXPECT_TRUE(std::filesystem::exists(data.path() / "pg" / "PG_VERSION"));
    ASSERT_TRUE(until([&] { return first.closed && second.closed; }));
}

}  // namespace
}  // namespace talvor
