// Load-test bots handed to their party leader's process: logged in on a real GameServer on the
// in-memory network, sent on by it to a scripted second server that takes or refuses the
// ticket; the report counts the handoffs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/client_session.h"
#include "engine/net/memory_network.h"
#include "server/server_harness.h"
#include "shared/remote_calls.h"
#include "support/scripted_server.h"
#include "tools/load_bot.h"
#include "tools/load_test.h"

namespace talvor {
namespace {

// Runs load-test bots against a real game server in simulated time and hands them on to a second
// process, to check where they end up. start() opens the first server and logs the bots in;
// hand_off() then makes that server send a bot an address and a ticket, and the port in the
// address picks the network for the bot's new link. Behind 7002 sits the scripted leader, which
// answers each ticket at once; behind other ports nothing answers. The tests step time with run()
// and read the outcome from the bot's fields, the calls the leader kept and the report lines.
constexpr const char* LEADER = "127.0.0.1:7002";
constexpr const char* GOOD_TICKET = "gecerli";
constexpr const char* REFUSED = "Geçiş bileti geçersiz ya da süresi dolmuş; yeniden giriş yap.";

class BotHandoffTest : public ::testing::Test {
protected:
    BotHandoffTest() : leader_net(h.loop), leader(h.loop), nowhere(h.loop) {
        leader.listen(leader_net.make_server());
        // The leader's process takes one ticket and refuses every other.
        leader.on_call = [this](PeerId peer, uint8_t call) {
            if (call != rpc::index_of<rpc::RequestTicketEntry>) return;
            // The scripted server stores the ticket before it calls on_call, so back() is the one
            // this peer just sent.
            if (leader.tickets.back().ticket != GOOD_TICKET) {
                leader.say(peer, rpc::AuthResult{false, REFUSED, "", {}});
                return;
            }
            leader.say(peer, rpc::AuthResult{true, "", "yuk002", {{2, "Yuk002", 0, 1, 0, 1}}});
            // Two party names and layer 101 go out here; the first test reads them back as
            // party_size 2 and layer 101, and x = 4 as the place the bot starts walking from.
            leader.admit(peer, "Yuk002", {4, 1, -56}, {"Lider", "Yuk002"});
        };
    }
    ~BotHandoffTest() override {
        // lines is declared after driver and would be destroyed before it, while the log callback
        // still refers to lines; so the driver goes first, by hand, and the server only after its
        // bots.
        driver.reset();
        h.server.reset();
    }

    void start(std::vector<std::string> args) {
        h.open({}, 0.0);
        args.insert(args.begin(), "--client");
        config = std::make_unique<Config>(args, Config::Platform{}, [](const std::string&) { return std::nullopt; });
        LoadTest::Options options;
        options.password = "yuk-testi-007";
        options.make_transport = [this] { return h.net.make_client(); };
        options.make_handoff_transport = [this](const std::string&, int port) {
            return port == 7002 ? leader_net.make_client() : nowhere.make_client();
        };
        options.log = [this](const std::string& l) { lines.push_back(l); };
        driver = std::make_unique<LoadTest>(h.loop, *config, std::move(options));
        run(3.0);
        for (const auto& bot : driver->bots()) ASSERT_TRUE(bot->online) << bot->bot_name << ": " << bot->failed;
    }
    void run(double seconds) {
        // Clock and loop move by the same 0.05 s, without waiting in real time: run(1.0) is 20
        // frames.
        for (int i = 0; i < static_cast<int>(seconds / 0.05); ++i) {
            h.clock.advance_s(0.05);
            h.loop.step(0.05);
        }
    }
    void hand_off(LoadBot& bot, const std::string& address, const std::string& ticket) {
        ASSERT_TRUE(rpc::send(h.server_layer, bot.session().layer().unique_id(), rpc::ReceiveHandoff{address, ticket}));
    }
    std::string last_line_with(const std::string& part) const {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->find(part) != std::string::npos) return *it;
        return {};
    }

    testing::ServerHarness h{testing::ServerHarness::Deferred{}};
    MemoryNetwork leader_net;
    test::ScriptedServer leader;
    MemoryNetwork nowhere;  // nothing listens on it
    std::unique_ptr<Config> config;
    std::unique_ptr<LoadTest> driver;
    std::vector<std::string> lines;
};

TEST_F(BotHandoffTest, ABotFollowsItsHandoffAndARefusedOneFailsTheBot) {
    ASSERT_NO_FATAL_FAILURE(start({"--loadtest=2"}));
    LoadBot& member = *driver->bots()[1];
    LoadBot& other = *driver->bots()[0];
    hand_off(member, LEADER, GOOD_TICKET);
    run(1.0);
    ASSERT_EQ(leader.tickets.size(), 1u);
    EXPECT_EQ(leader.calls.front(), rpc::index_of<rpc::RequestTicketEntry>);
    EXPECT_TRUE(member.online) << member.failed;
    EXPECT_TRUE(member.failed.empty());
    EXPECT_EQ(member.layer, 101);
    EXPECT_EQ(member.party_size, 2);
    EXPECT_NEAR(member.pos.x, 4.0f, 3.0f) << "placed by the leader's process, then walking";
    EXPECT_EQ(h.server->players().size(), 1u) << "gone from the first process";
    // It walks on in the leader's process.
    const size_t before = leader.calls.size();
    run(1.0);
    EXPECT_GT(leader.calls.size(), before);

    hand_off(other, LEADER, "sahte");
    run(1.0);
    EXPECT_FALSE(other.online);
    EXPECT_EQ(other.failed, REFUSED);
    run(5.0);
    // Only the member is still in a party, on layer 101; its handoff is the one that went through,
    // and the refused one is counted apart as failed.
    EXPECT_EQ(last_line_with("partide"), "[Yük]   partide 1 | katmanlar K101:1 | parti geçişi 1 (başarısız 1, en uzun 0.00 s)");
    EXPECT_NE(last_line_with("hatalar").find(std::string("\"") + REFUSED + "\": 1"), std::string::npos);
}

// With --loadtest-reconnect, a leader's process that cannot be reached is a lost link: the bot
// logs in again where it came from. A refused ticket stays final.
TEST_F(BotHandoffTest, AReturningBotComesBackFromAnUnreachableLeader) {
    ASSERT_NO_FATAL_FAILURE(start({"--loadtest=1", "--loadtest-reconnect"}));
    LoadBot& bot = *driver->bots()[0];
    hand_off(bot, "127.0.0.1:7009", GOOD_TICKET);
    run(0.5);
    EXPECT_FALSE(bot.online);
    // An empty reason tells a lost link from a final failure: the bot is offline but still due to
    // return.
    EXPECT_TRUE(bot.failed.empty());
    run(4.0);
    EXPECT_TRUE(bot.online) << bot.failed;
    EXPECT_EQ(bot.links_lost, 1);
    EXPECT_EQ(bot.returns, 1);
    EXPECT_EQ(bot.session().handoffs_failed(), 1u);
    hand_off(bot, LEADER, "sahte");
    // The same 4 s were enough for the return above, so a bot still offline here is not coming
    // back.
    run(4.0);
    EXPECT_FALSE(bot.online);
    EXPECT_EQ(bot.failed, REFUSED);
}

}  // namespace
}  // namespace talvor
