// The real program as a server: SIGTERM with a player in the world stores its position and
// exits with 0; SIGKILL in play loses nothing that was stored before it and leaves no record
// half-written.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <regex>

#include "engine/io/files.h"
#include "engine/net/enet_transport.h"
#include "server_harness.h"
#include "server_process.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;
using testing::ServerProcess;

// Starts the built program as a child process, plays against it over ENet in real time and ends it
// with a signal. The port is read from the line the server prints once it listens, so nothing can
// connect before that. Each request waits for its recorded answer, since later ones need ids and
// positions from earlier ones. What survived is then judged from the data folder, and after
// SIGKILL also by logging in to a second process on the same folder.
TEST(GameServerProcess, SigtermWithAPlayerInTheWorldStoresItsPositionAndExitsZero) {
    const char* binary = std::getenv("TALVOR_BINARY");
    // The null check comes first because a path cannot be built from a null pointer.
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    const auto home = test::make_temp_dir("process");
    ServerProcess server;
    ASSERT_TRUE(server.start(home));
    // Gives the captured port digits, or an empty string if the line does not come, in which case
    // the server's output explains the failure.
    const std::string port = server.wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
    ASSERT_FALSE(port.empty()) << server.output;

    SystemClock clock;
    FrameLoop loop(clock);
    Client c(loop);
    std::error_code error;
    c.layer.install(make_enet_client(loop, "127.0.0.1", std::stoi(port), 5.0, error));
    ASSERT_FALSE(error);
    // Recording starts before the loop is pumped for the connection, so no call can slip by
    // unrecorded.
    testing::record_calls(c);
    ASSERT_TRUE(pump_real_time_until(loop, [&] { return c.layer.status() == ConnectionStatus::connected; }));
    // Sends one call and runs the loop until the predicate holds; false means that the time ran
    // out.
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

    // The walk starts where the server put the character, as reports are measured from there. Five
    // steps of 0.5 m make 2.5 m, well inside the budget after entry, although 0.5 m in 0.06 s is
    // faster than walking speed.
    Vec3f pos = c.last<rpc::LoginAccepted>().pos;
    for (int i = 0; i < 5; ++i) {
        pos.x += 0.5f;
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, rpc::SubmitState{pos, 1.5}));
        // The predicate is never true, so this is a pause of 0.06 s during which the loop keeps
        // sending and receiving.
        pump_real_time_until(loop, [] { return false; }, 0.06);
    }
    pump_real_time_until(loop, [] { return false; }, 0.3);  // let the last report arrive
    // Without a correction the server has accepted each step, so the local pos is what it must
    // store.
    ASSERT_EQ(c.count<rpc::CorrectPosition>(), 0u);

    kill(server.pid, SIGTERM);
    // Waiting for the exit also makes sure that the server has finished writing before its files
    // are read.
    EXPECT_EQ(server.wait_exit(), 0);

    AccountDatabase db(clock, home / "talvor" / "server_data", {[](const std::string&) {}, [](const std::string&) {}});
    db.load_local();
    const auto rec = db.character_record(list[0].id);
    EXPECT_FLOAT_EQ(rec.value("x", 0.0f), pos.x);
    EXPECT_DOUBLE_EQ(rec.value("rot", 0.0), 1.5);
    EXPECT_NE(rec.value("last_seen", std::string()), "");
}

// One client of a real server process over ENet, with the calls it received.
struct ProcessClient {
    // A constructor cannot use the fatal ASSERT macros, so a failed connection is recorded as an
    // error and the test goes on to its first request.
    ProcessClient(FrameLoop& loop, int port) : c(loop), _loop(loop) {
        std::error_code error;
        c.layer.install(make_enet_client(loop, "127.0.0.1", port, 5.0, error));
        EXPECT_FALSE(error);
        testing::record_calls(c);
        EXPECT_TRUE(pump_real_time_until(loop, [&] { return c.layer.status() == ConnectionStatus::connected; }));
    }
    template <class Call>
    bool request(const Call& call, const std::function<bool()>& answered) {
        // Lobby actions one after another, as a player makes them: not within the throttle.
        pump_real_time_until(_loop, [] { return false; }, 0.6);
        // Not fatal, because this function returns a value; if the send fails, the wait below runs
        // out and the caller's ASSERT stops the test.
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, call));
        return pump_real_time_until(_loop, answered);
    }
    Client c;
    // A reference only: the loop has to be declared before the client and outlive it.
    FrameLoop& _loop;
};

// Separates what must survive from what may be lost. The first player's changes were all answered
// or seen on disk before the kill, and so were the second one's registration and character. The
// second one's walk and the last registration are cut off in the middle, and for those only whole
// files are required.
TEST(GameServerProcess, SigkillInPlayKeepsEveryStoredChangeAndNoRecordHalfWritten) {
    const char* binary = std::getenv("TALVOR_BINARY");
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    const auto home = test::make_temp_dir("process_kill");
    const auto data = home / "talvor" / "server_data";
    SystemClock clock;
    FrameLoop loop(clock);
    Vec3f left_at;
    // These two live outside the block because they are compared after the first process and its
    // clients are gone.
    int64_t kept_id = 0;
    {
        ServerProcess server;
        ASSERT_TRUE(server.start(home));
        const std::string port = server.wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
        ASSERT_FALSE(port.empty()) << server.output;

        // Registration, two creations and a deletion, then a walk and a leave.
        ProcessClient a(loop, std::stoi(port));
        ASSERT_TRUE(a.request(rpc::RequestAuth{"olumsuz", "sifre123", GameConstants::PROTOCOL_VERSION, true},
                              [&] { return a.c.count<rpc::AuthResult>() == 1; }));
        ASSERT_TRUE(a.c.last<rpc::AuthResult>().ok);
        ASSERT_TRUE(a.request(rpc::RequestCreateCharacter{"Kalan", 0, 1, 0},
                              [&] { return a.c.count<rpc::CharactersUpdated>() == 1; }));
        // Counts are totals since the connection: the first creation makes one update, this one
        // two, and the deletion three.
        ASSERT_TRUE(a.request(rpc::RequestCreateCharacter{"Giden", 1, 2, 1},
                              [&] { return a.c.count<rpc::CharactersUpdated>() == 2; }));
        const auto list = a.c.last<rpc::CharactersUpdated>().character_list;
        ASSERT_EQ(list.size(), 2u) << a.c.last<rpc::CharactersUpdated>().message;
        // The list's order is not assumed; both ids are picked by name.
        const auto& gone = list[0].name == "Giden" ? list[0] : list[1];
        kept_id = list[0].name == "Kalan" ? list[0].id : list[1].id;
        ASSERT_TRUE(a.request(rpc::RequestDeleteCharacter{gone.id, "Giden"},
                              [&] { return a.c.count<rpc::CharactersUpdated>() == 3; }));
        ASSERT_EQ(a.c.last<rpc::CharactersUpdated>().character_list.size(), 1u);
        ASSERT_TRUE(a.request(rpc::RequestEnterWorld{kept_id}, [&] { return a.c.count<rpc::LoginAccepted>() == 1; }));
        left_at = a.c.last<rpc::LoginAccepted>().pos;
        for (int i = 0; i < 5; ++i) {
            // left_at follows the reports, and the check for zero corrections below makes it the
            // position the server holds. The rotation 2.5 marks this walk's record on disk.
            left_at.x += 0.5f;
            EXPECT_TRUE(rpc::send(a.c.layer, SERVER_PEER_ID, rpc::SubmitState{left_at, 2.5}));
            pump_real_time_until(loop, [] { return false; }, 0.06);
        }
        pump_real_time_until(loop, [] { return false; }, 0.3);
        ASSERT_EQ(a.c.count<rpc::CorrectPosition>(), 0u);
        a.c.layer.close();
        ASSERT_FALSE(server.wait_for(std::regex("^\\[Sunucu\\] Kalan ayrıldı")).empty()) << server.output;
        // The leave's position is on disk once the writer has had it.
        const auto file = data / "characters" / (std::to_string(kept_id) + ".json");
        ASSERT_TRUE(pump_real_time_until(loop, [&] {
            // With exceptions off, missing, empty or half-read text parses to a value that is not
            // an object, so the loop just tries again. A record from before the walk fails on the
            // rotation.
            const auto record = nlohmann::json::parse(io::read_file(file).value_or(""), nullptr, false);
            return record.is_object() && record.value("rot", 0.0) == 2.5;
        }));

        // A second player in the world and registrations under way when the process dies.
        ProcessClient b(loop, std::stoi(port));
        ASSERT_TRUE(b.request(rpc::RequestAuth{"yasayan", "sifre123", GameConstants::PROTOCOL_VERSION, true},
                              [&] { return b.c.count<rpc::AuthResult>() == 1; }));
        ASSERT_TRUE(b.request(rpc::RequestCreateCharacter{"Yasayan", 0, 0, 0},
                              [&] { return b.c.count<rpc::CharactersUpdated>() == 1; }));
        ASSERT_TRUE(b.request(rpc::RequestEnterWorld{b.c.last<rpc::CharactersUpdated>().character_list.at(0).id},
                              [&] { return b.c.count<rpc::LoginAccepted>() == 1; }));
        Vec3f pos = b.c.last<rpc::LoginAccepted>().pos;
        for (int i = 0; i < 3; ++i) {
            pos.z += 0.5f;
            EXPECT_TRUE(rpc::send(b.c.layer, SERVER_PEER_ID, rpc::SubmitState{pos, 0.0}));
            pump_real_time_until(loop, [] { return false; }, 0.06);
        }
        ProcessClient late(loop, std::stoi(port));
        // Sent without waiting for an answer, so the kill can fall at any stage of this
        // registration. Its outcome is left open: nothing later asks for this account.
        EXPECT_TRUE(rpc::send(late.c.layer, SERVER_PEER_ID,
                              rpc::RequestAuth{"gec_kalan", "sifre123", GameConstants::PROTOCOL_VERSION, true}));
        pump_real_time_until(loop, [] { return false; }, 0.005);
        // SIGKILL cannot be caught, so the saving that SIGTERM sets off does not happen and only
        // earlier writes remain.
        kill(server.pid, SIGKILL);
        // Reaps the killed process before its files are examined; the exit status is of no
        // interest here.
        server.wait_exit();
    }

    // Every record file on disk is whole.
    for (const char* sub : {"accounts", "characters"}) {
        for (const auto& e : std::filesystem::directory_iterator(data / sub)) {
            // Only finished records carry the .json extension that is checked; files with other
            // endings are passed over.
            if (e.path().extension() != ".json") continue;
            EXPECT_TRUE(nlohmann::json::parse(io::read_file(e.path()).value_or(""), nullptr, false).is_object())
                << e.path();
        }
    }

    ServerProcess again;
    ASSERT_TRUE(again.start(home, {}, true));
    const std::string port = again.wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
    ASSERT_FALSE(port.empty()) << again.output;
    EXPECT_EQ(again.output.find("Bozuk"), std::string::npos) << again.output;
    ProcessClient a(loop, std::stoi(port));
    // The false asks for a login, so it succeeds only if the account itself was kept.
    ASSERT_TRUE(a.request(rpc::RequestAuth{"olumsuz", "sifre123", GameConstants::PROTOCOL_VERSION, false},
                          [&] { return a.c.count<rpc::AuthResult>() == 1; }));
    const auto result = a.c.last<rpc::AuthResult>();
    ASSERT_TRUE(result.ok) << result.message;
    // One character, not two: the deletion has to survive the kill as well as the creations.
    ASSERT_EQ(result.character_list.size(), 1u);
    EXPECT_EQ(result.character_list[0].name, "Kalan");
    ASSERT_TRUE(a.request(rpc::RequestEnterWorld{kept_id}, [&] { return a.c.count<rpc::LoginAccepted>() == 1; }));
    // The position comes from the server's answer this time, which shows that the new process
    // loaded the record and did not merely keep the file.
    EXPECT_FLOAT_EQ(a.c.last<rpc::LoginAccepted>().pos.x, left_at.x);
    EXPECT_DOUBLE_EQ(a.c.last<rpc::LoginAccepted>().rot_y, 2.5);
    // The second player's registration and character were stored when they were answered.
    ProcessClient b(loop, std::stoi(port));
    ASSERT_TRUE(b.request(rpc::RequestAuth{"yasayan", "sifre123", GameConstants::PROTOCOL_VERSION, false},
                          [&] { return b.c.count<rpc::AuthResult>() == 1; }));
    ASSERT_TRUE(b.c.last<rpc::AuthResult>().ok);
    // Position is not compared for this player, since it was still in the world when the process
    // died and no leave had stored its walk.
    EXPECT_EQ(b.c.last<rpc::AuthResult>().character_list.size(), 1u);
    // The first player is still in the world here, so the clean exit is checked once more on a
    // folder that went through a kill.
    kill(again.pid, SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0);
}

}  // namespace
}  // namespace talvor
