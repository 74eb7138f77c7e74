// The realm's directory: its choice among the processes' loads on a driven clock, and the real
// talvor-directory-service in realm mode on a private nats-server, fed by load messages.
#include <gtest/gtest.h>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devtools/realm_loads.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "server/realm_bus.h"
#include "support/nats_server_process.h"
#include "support/pump.h"
#include "support/service_process.h"

namespace talvor {
namespace {

realm::Load load(const std::string& url, uint32_t connected, bool open = true) {
    return realm::Load{url, connected, connected, open};
}

TEST(RealmLoads, LeastLoadedLiveOpenProcessOnADrivenClock) {
    RealmLoads loads;
    EXPECT_FALSE(loads.choose(0).has_value());

    loads.heard(1, load("ws://127.0.0.1:1", 10), 0);
    loads.heard(2, load("ws://127.0.0.1:2", 12), 0);
    loads.heard(3, load("ws://127.0.0.1:3", 30), 0);
    // Newcomers go to the emptiest until it matches the next, then the two share them.
    std::vector<std::string> chosen;
    for (int n = 0; n < 6; ++n) chosen.push_back(loads.choose(100).value_or(""));
    EXPECT_EQ(chosen, (std::vector<std::string>{"ws://127.0.0.1:1", "ws://127.0.0.1:1", "ws://127.0.0.1:1",
                                                "ws://127.0.0.1:2", "ws://127.0.0.1:1", "ws://127.0.0.1:2"}));
    // A new load replaces the estimate.
    loads.heard(3, load("ws://127.0.0.1:3", 0), 200);
    EXPECT_EQ(loads.choose(200), "ws://127.0.0.1:3");

    // A process that stops or drains leaves at once.
    loads.heard(3, load("ws://127.0.0.1:3", 0, false), 300);
    EXPECT_NE(loads.choose(300), "ws://127.0.0.1:3");
    EXPECT_EQ(loads.processes().size(), 2u);

    // Silent ones leave once EXPIRY_MS have passed since their last load, well within 10 s.
    static_assert(RealmLoads::EXPIRY_MS < 10000);
    loads.heard(2, load("ws://127.0.0.1:2", 50), 4000);
    EXPECT_EQ(loads.choose(RealmLoads::EXPIRY_MS), "ws://127.0.0.1:1");
    EXPECT_EQ(loads.choose(RealmLoads::EXPIRY_MS + 1), "ws://127.0.0.1:2");
    EXPECT_FALSE(loads.choose(4000 + RealmLoads::EXPIRY_MS + 1).has_value());
}

class RealmDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nats.ok());
        // The bare flag takes the URL from the environment, out of the process list; the
        // variable is this program's only while the child starts.
        const std::string url = "nats://diyar:gizli-sifre@127.0.0.1:" + std::to_string(nats.port());
        ::setenv("TLV_NATS_URL", url.c_str(), 1);
        directory = std::make_unique<test::ServiceProcess>(std::vector<std::string>{
            TALVOR_TEST_BINARY_DIR "/talvor-directory-service", "--port", "0", "--app-version", "1.2.3", "--nats"});
        ::unsetenv("TLV_NATS_URL");
        ASSERT_TRUE(directory->ok());
        const std::string said = directory->read_until("Mesaj yoluna bağlanıldı");
        EXPECT_NE(said.find("nats://diyar:***@127.0.0.1:"), std::string::npos) << said;
        EXPECT_EQ(said.find("gizli-sifre"), std::string::npos) << said;
    }

    std::unique_ptr<RealmBus> process(uint64_t id) {
        auto bus = std::make_unique<RealmBus>(
            loop, RealmBus::Options{"nats://diyar:gizli-sifre@127.0.0.1:" + std::to_string(nats.port()), id, {}},
            [](realm::Envelope&&) {});
        EXPECT_TRUE(bus->connected());
        return bus;
    }

    nlohmann::json control() {
        const test::HttpAnswer a = test::blocking_request("GET", directory->url() + "/control");
        return nlohmann::json::parse(a.body, nullptr, false);
    }

    // Waits until the directory lists `n` processes (the bus is asynchronous).
    bool lists(size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            test::pump_for(loop, 0.02);
            const nlohmann::json c = control();
            if (c.is_object() && c.value("processes", size_t{999}) == n) return true;
        }
        return false;
    }

    test::HttpAnswer adres() { return test::blocking_request("GET", directory->url() + "/adres"); }

    test::NatsServerProcess nats{{"--user", "diyar", "--pass", "gizli-sifre"}};
    SystemClock clock;
    FrameLoop loop{clock};
    std::unique_ptr<test::ServiceProcess> directory;
};

TEST_F(RealmDirectory, AnswersWithTheLeastLoadedProcessAndClosesWithNone) {
    EXPECT_EQ(adres().status, 404);  // no process yet: the design's "closed"

    auto a = process(11);
    auto b = process(22);
    a->publish(load("ws://127.0.0.1:9001", 40));
    b->publish(load("ws://127.0.0.1:9002", 7));
    ASSERT_TRUE(lists(2));
    const test::HttpAnswer first = adres();
    ASSERT_EQ(first.status, 200);
    const nlohmann::json doc = nlohmann::json::parse(first.body);
    EXPECT_EQ(doc["url"], "ws://127.0.0.1:9002");
    EXPECT_EQ(doc["protocol"], 4);
    EXPECT_EQ(doc["app_version"], "1.2.3");

    // The stopping process's last load takes it out at once.
    b->publish(load("ws://127.0.0.1:9002", 7, false));
    ASSERT_TRUE(lists(1));
    EXPECT_EQ(nlohmann::json::parse(adres().body)["url"], "ws://127.0.0.1:9001");
    a->publish(load("ws://127.0.0.1:9001", 40, false));
    ASSERT_TRUE(lists(0));
    EXPECT_EQ(adres().status, 404);
}

TEST_F(RealmDirectory, MalformedLoadsAreDroppedAndCounted) {
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, ("nats://diyar:gizli-sifre@127.0.0.1:" + std::to_string(nats.port())).c_str()),
              NATS_OK);
    auto good = realm::encode(33, load("ws://127.0.0.1:9003", 1)).value();
    std::vector<uint8_t> bad_flag = good;
    bad_flag.back() = 7;
    std::vector<uint8_t> chat = realm::encode(33, realm::Chat{0, "Ayşe", "selam"}).value();
    for (const std::vector<uint8_t>* b : {&bad_flag, &chat})
        natsConnection_Publish(raw, realm::Load::SUBJECT, b->data(), static_cast<int>(b->size()));
    natsConnection_PublishString(raw, realm::Load::SUBJECT, "TLVD");
    natsConnection_Flush(raw);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && control().value("dropped", 0) < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(control().value("dropped", 0), 3);
    EXPECT_EQ(adres().status, 404);

    // The good one still counts.
    natsConnection_Publish(raw, realm::Load::SUBJECT, good.data(), static_cast<int>(good.size()));
    natsConnection_Flush(raw);
    ASSERT_TRUE(lists(1));
    EXPECT_EQ(nlohmann::json::parse(adres().body)["url"], "ws://127.0.0.1:9003");
    natsConnection_Destroy(raw);
}

}  // namespace
}  // namespace talvor
