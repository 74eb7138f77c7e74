#include "server/cloud_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "support/pump.h"
#include "support/record_service_process.h"

namespace talvor {
namespace {

using nlohmann::json;
using test::pump_for;
using test::pump_until;
using test::RecordServiceProcess;

class CloudStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.ok()) << "record service did not start"; }

    std::unique_ptr<CloudStore> make_store(std::optional<std::string> url = std::nullopt,
                                           std::optional<std::string> token = std::nullopt) {
        CloudStore::Options options;
        options.base_url = url ? *url : service.url();
        options.token = token ? *token : service.token();
        options.request_timeout = 1.0;
        options.log.info = [this](const std::string& line) { info.push_back(line); };
        options.log.error = [this](const std::string& line) { errors.push_back(line); };
        auto store = std::make_unique<CloudStore>(loop, std::move(options));
        loaded_connection = store->loaded.connect([this](const std::string& text) { loaded.push_back(text); });
        return store;
    }

    // Moves the manual clock and runs a frame, so that retry timers that are due fire.
    void advance(double seconds) {
        clock.advance_s(seconds);
        loop.step(seconds);
    }

    std::vector<std::string> bodies(const std::string& method) {
        std::vector<std::string> out;
        for (const json& r : service.requests(method)) out.push_back(r["body"]);
        return out;
    }

    bool wait_errors(size_t n) {
        return pump_until(loop, [&] { return errors.size() >= n; });
    }

    RecordServiceProcess service;
    ManualClock clock;
    FrameLoop loop{clock};
    std::vector<std::string> info;
    std::vector<std::string> errors;
    std::vector<std::string> loaded;
    Connection loaded_connection;
};

TEST(CloudStoreConfig, NeedsBothVariablesNonEmpty) {
    struct Case {
        const char* url;
        const char* token;
        bool configured;
    };
    const Case cases[] = {{nullptr, nullptr, false},
                          {"http://127.0.0.1:1", nullptr, false},
                          {"http://127.0.0.1:1", "", false},
                          {"", "secret", false},
                          {nullptr, "secret", false},
                          {"http://127.0.0.1:1", "secret", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url ? c.url : "(unset)") + " / " + (c.token ? c.token : "(unset)"));
        if (c.url) {
            setenv("TLV_API_URL", c.url, 1);
        } else {
            unsetenv("TLV_API_URL");
        }
        if (c.token) {
            setenv("TLV_API_TOKEN", c.token, 1);
        } else {
            unsetenv("TLV_API_TOKEN");
        }
        EXPECT_EQ(CloudStore::is_configured(), c.configured);
        const CloudStore::Options options = CloudStore::options_from_environment();
        EXPECT_EQ(options.base_url, c.url ? c.url : "");
        EXPECT_EQ(options.token, c.token ? c.token : "");
    }
    unsetenv("TLV_API_URL");
    unsetenv("TLV_API_TOKEN");
}

TEST(CloudStoreConfig, RedactsUserInfoFromLoggedUrls) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.test/v1", "https://api.example.test/v1"},
        {"https://user:secret@api.example.test/v1", "https://api.example.test/v1"},
        {"https://user@api.example.test", "https://api.example.test"},
        {"http://a:b@c@127.0.0.1:8/x?y=@z", "http://127.0.0.1:8/x?y=@z"},
        {"user:secret@127.0.0.1/x", "127.0.0.1/x"},
        {"http://127.0.0.1/p@th", "http://127.0.0.1/p@th"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(CloudStore::redact_url(url), expected) << url;
    }
}

TEST_F(CloudStoreTest, OneTrailingSlashIsRemovedAndEveryRequestCarriesBothHeaders) {
    const struct {
        std::string suffix;
        std::string logged_suffix;
        std::string db_path;
        std::string beat_path;
    } cases[] = {{"", "", "/db", "/heartbeat"}, {"/", "", "/db", "/heartbeat"}, {"//", "/", "//db", "//heartbeat"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("suffix '" + c.suffix + "'");
        ASSERT_TRUE(service.control({{"clear_log", true}}));
        info.clear();
        loaded.clear();
        auto store = make_store(service.url() + c.suffix);
        EXPECT_EQ(info, (std::vector<std::string>{"[Bulut] Kayıt deposu: " + service.url() + c.logged_suffix}));
        store->load_db();
        store->save_db("{}");
        store->heartbeat(2);
        ASSERT_TRUE(pump_until(loop, [&] {
            return !loaded.empty() && !store->save_in_flight() && !store->beat_in_flight();
        }));
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 3u);
        for (const json& r : requests) {
            EXPECT_EQ(r["path"], r["method"] == "POST" ? c.beat_path : c.db_path);
            EXPECT_TRUE(r["authorized"].get<bool>()) << r.dump();
            EXPECT_EQ(r["content_type"], "application/json") << r.dump();
        }
    }
}

TEST_F(CloudStoreTest, LogsTheUrlWithoutUserInfoAndNeverTheToken) {
    const std::string token = "cok-gizli-anahtar";
    const std::string base = "http://operator:parola@127.0.0.1:" + std::to_string(service.port());
    ASSERT_TRUE(service.add_rule("GET", "/db", 1, {{"status", 500}}));
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"status", 500}}));
    auto store = make_store(base, token);
    store->load_db();
    store->save_db("{}");
    ASSERT_TRUE(wait_errors(2));
    EXPECT_EQ(info, (std::vector<std::string>{"[Bulut] Kayıt deposu: http://127.0.0.1:" +
                                              std::to_string(service.port())}));
    for (const auto* lines : {&info, &errors}) {
        for (const std::string& line : *lines) {
            EXPECT_EQ(line.find(token), std::string::npos) << line;
            EXPECT_EQ(line.find("parola"), std::string::npos) << line;
        }
    }
}

TEST_F(CloudStoreTest, DownloadAnswers) {
    const std::string document = "{\n\t\"version\": 2,\n\t\"accounts\": {\"ayşe\": {}}\n}";
    const struct {
        const char* name;
        std::optional<std::string> stored;
        std::string expected;
    } cases[] = {{"nothing stored: 404", std::nullopt, ""},
                 {"200 with an empty body", std::string(), ""},
                 {"200 with a document", document, document},
                 {"200 with text that is not JSON, passed on as it is", std::string("bozuk{"), "bozuk{"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service.control({{"clear_document", true}}));
        if (c.stored) {
            ASSERT_EQ(service.call("PUT", "/db", *c.stored).status, 200);
        }
        loaded.clear();
        auto store = make_store();
        store->load_db();
        ASSERT_TRUE(pump_until(loop, [&] { return !loaded.empty(); }));
        EXPECT_EQ(loaded, (std::vector<std::string>{c.expected}));
        EXPECT_TRUE(errors.empty());
    }
}

TEST_F(CloudStoreTest, FailedDownloadIsRetriedEveryThreeSecondsUntilAnAnswer) {
    ASSERT_TRUE(service.add_rule("GET", "/db", 1, {{"status", 500}}));
    ASSERT_TRUE(service.add_rule("GET", "/db", 1, {{"delay_ms", 2500}}));
    ASSERT_TRUE(service.add_rule("GET", "/db", 1, {{"close", true}}));
    ASSERT_EQ(service.call("PUT", "/db", "{\"version\": 2}").status, 200);
    ASSERT_TRUE(service.control({{"clear_log", true}}));
    auto store = make_store();
    store->load_db();

    const std::vector<std::string> expected_lines = {
        "[Bulut] Kayıtlar okunamadı (sonuç 0 yanıt geldi, HTTP 500), tekrar denenecek",
        "[Bulut] Kayıtlar okunamadı (sonuç 4 zaman aşımı, HTTP 0), tekrar denenecek",
        "[Bulut] Kayıtlar okunamadı (sonuç 5 yanıt yok, HTTP 0), tekrar denenecek",
    };
    for (size_t i = 0; i < expected_lines.size(); ++i) {
        ASSERT_TRUE(wait_errors(i + 1));
        EXPECT_EQ(errors[i], expected_lines[i]);
        pump_for(loop, 0.1);
        EXPECT_EQ(service.requests("GET").size(), i + 1) << "retried before the delay";
        advance(2.9);
        pump_for(loop, 0.1);
        EXPECT_EQ(service.requests("GET").size(), i + 1) << "retried before the delay";
        advance(0.1);
    }
    ASSERT_TRUE(pump_until(loop, [&] { return !loaded.empty(); }));
    EXPECT_EQ(loaded, (std::vector<std::string>{"{\"version\": 2}"}));
    advance(10.0);
    pump_for(loop, 0.1);
    EXPECT_EQ(service.requests("GET").size(), 4u);
    EXPECT_EQ(loaded.size(), 1u);
}

TEST_F(CloudStoreTest, DownloadThatCannotStartIsRetriedSilently) {
    auto store = make_store("ftp://127.0.0.1:" + std::to_string(service.port()));
    store->load_db();
    EXPECT_EQ(loop.pending_timers(), 1u);
    advance(3.0);
    EXPECT_EQ(loop.pending_timers(), 1u);
    EXPECT_TRUE(errors.empty());
    store.reset();
    EXPECT_EQ(loop.pending_timers(), 0u);
    advance(3.0);
}

TEST_F(CloudStoreTest, SavesDuringAnUploadLeadToOneMoreUploadOfTheNewest) {
    auto store = make_store();
    store->save_db("first");
    EXPECT_TRUE(store->save_in_flight());
    store->save_db("second");
    store->save_db("third");
    store->save_db("fourth");
    EXPECT_EQ(store->in_flight_body(), "first");
    EXPECT_FALSE(store->all_saved());
    ASSERT_TRUE(pump_until(loop, [&] { return store->all_saved(); }));
    pump_for(loop, 0.2);
    EXPECT_EQ(bodies("PUT"), (std::vector<std::string>{"first", "fourth"}));
    EXPECT_EQ(service.state()["document"], "fourth");
    EXPECT_TRUE(errors.empty());
}

// The stop: the last document must not wait behind an upload that the service holds, and the
// held one, answered later, must not replace it.
TEST_F(CloudStoreTest, NewestDocumentAtTheStopGoesBesideASlowUploadAndIsKept) {
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"delay_ms", 1500}}));
    CloudStore::Options options;
    options.base_url = service.url();
    options.token = service.token();
    options.request_timeout = 10.0;
    options.log.error = [this](const std::string& line) { errors.push_back(line); };
    CloudStore store(loop, std::move(options));
    store.save_db("stale");
    ASSERT_TRUE(pump_until(loop, [&] { return service.requests("PUT").size() == 1; }));
    store.save_db("newest");
    store.send_newest_now();
    EXPECT_EQ(store.in_flight_body(), "newest");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until(loop, [&] { return store.all_saved(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    EXPECT_EQ(service.state()["document"], "newest");
    // The held upload is answered in the end, yet the document that arrived after it stays.
    ASSERT_TRUE(pump_until(loop, [&] { return !service.requests("PUT").front()["status"].is_null(); }));
    EXPECT_EQ(service.state()["document"], "newest");
    EXPECT_TRUE(errors.empty());

    // Nothing newer waiting: the upload under way is the newest and is left alone.
    store.save_db("alone");
    store.send_newest_now();
    EXPECT_EQ(store.in_flight_body(), "alone");
    ASSERT_TRUE(pump_until(loop, [&] { return store.all_saved(); }));
    EXPECT_EQ(service.state()["document"], "alone");
}

TEST_F(CloudStoreTest, FailedUploadIsResentUnchangedAfterTheDelay) {
    // Only 200 counts as stored: 201 and 204 are failures like 503.
    for (int status : {503, 201, 204}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(service.control({{"clear_log", true}}));
        errors.clear();
        ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"status", status}}));
        auto store = make_store();
        store->save_db("belge");
        ASSERT_TRUE(wait_errors(1));
        EXPECT_EQ(errors[0], "[Bulut] Kayıt yazılamadı (sonuç 0 yanıt geldi, HTTP " + std::to_string(status) + "), tekrar denenecek");
        EXPECT_FALSE(store->save_in_flight());
        EXPECT_TRUE(store->has_pending_save());
        EXPECT_FALSE(store->all_saved());
        advance(2.9);
        pump_for(loop, 0.1);
        EXPECT_EQ(service.requests("PUT").size(), 1u);
        advance(0.1);
        EXPECT_TRUE(store->save_in_flight());
        ASSERT_TRUE(pump_until(loop, [&] { return !store->save_in_flight(); }));
        EXPECT_EQ(bodies("PUT"), (std::vector<std::string>{"belge", "belge"}));
        EXPECT_EQ(errors.size(), 1u);
        EXPECT_EQ(service.state()["document"], "belge");
    }
}

TEST_F(CloudStoreTest, NewerTextAfterAFailureIsSentAtOnceAndTheTimerFindsNothing) {
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"status", 503}}));
    auto store = make_store();
    store->save_db("old");
    ASSERT_TRUE(wait_errors(1));
    advance(1.0);
    store->save_db("new");
    EXPECT_TRUE(store->save_in_flight());
    ASSERT_TRUE(pump_until(loop, [&] { return !store->save_in_flight(); }));
    EXPECT_FALSE(store->has_pending_save());
    advance(2.0);
    EXPECT_FALSE(store->save_in_flight());
    pump_for(loop, 0.2);
    EXPECT_EQ(bodies("PUT"), (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(service.state()["document"], "new");
}

TEST_F(CloudStoreTest, NewerTextWaitingWhenAnUploadFailsReplacesTheFailedBody) {
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"delay_ms", 200}, {"status", 500}}));
    auto store = make_store();
    store->save_db("old");
    store->save_db("new");
    ASSERT_TRUE(wait_errors(1));
    EXPECT_FALSE(store->save_in_flight());
    pump_for(loop, 0.1);
    EXPECT_EQ(service.requests("PUT").size(), 1u);
    advance(3.0);
    ASSERT_TRUE(pump_until(loop, [&] { return !store->save_in_flight(); }));
    EXPECT_EQ(bodies("PUT"), (std::vector<std::string>{"old", "new"}));
}

TEST_F(CloudStoreTest, UploadsThatTimeOutOrCannotStartAreRetried) {
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"delay_ms", 2500}, {"status", 500}}));
    auto store = make_store();
    store->save_db("belge");
    ASSERT_TRUE(wait_errors(1));
    EXPECT_EQ(errors[0], "[Bulut] Kayıt yazılamadı (sonuç 4 zaman aşımı, HTTP 0), tekrar denenecek");
    advance(3.0);
    ASSERT_TRUE(pump_until(loop, [&] { return !store->save_in_flight(); }));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(service.state()["document"], "belge");

    // A token that cannot be sent in a header: nothing starts, nothing is logged, it waits.
    auto broken = make_store(std::nullopt, "a\r\nb");
    broken->save_db("x");
    EXPECT_FALSE(broken->save_in_flight());
    EXPECT_TRUE(broken->has_pending_save());
    advance(3.0);
    EXPECT_TRUE(broken->has_pending_save());
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(CloudStoreTest, HeartbeatIsSkippedWhileOneIsUnderWayAndNeverRetried) {
    ASSERT_TRUE(service.add_rule("POST", "/heartbeat", 1, {{"delay_ms", 300}}));
    ASSERT_TRUE(service.add_rule("POST", "/heartbeat", 1, {{"status", 500}}));
    auto store = make_store();
    store->heartbeat(3);
    EXPECT_TRUE(store->beat_in_flight());
    store->heartbeat(5);
    ASSERT_TRUE(pump_until(loop, [&] { return !store->beat_in_flight(); }));
    store->heartbeat(7);
    ASSERT_TRUE(pump_until(loop, [&] { return !store->beat_in_flight(); }));
    advance(10.0);
    pump_for(loop, 0.1);
    EXPECT_EQ(bodies("POST"), (std::vector<std::string>{"{\"players\":3}", "{\"players\":7}"}));
    EXPECT_TRUE(errors.empty());
    store->heartbeat(0);
    ASSERT_TRUE(pump_until(loop, [&] { return !store->beat_in_flight(); }));
    EXPECT_EQ(service.state()["last_players"], 0);
}

TEST_F(CloudStoreTest, DownloadUploadAndHeartbeatRunAtTheSameTime) {
    for (const char* method : {"GET", "PUT", "POST"}) {
        ASSERT_TRUE(service.add_rule(method, "", 1, {{"delay_ms", 600}}));
    }
    auto store = make_store();
    store->load_db();
    store->save_db("{}");
    store->heartbeat(1);
    // All three reach the service while every one of them is still waiting for its answer.
    ASSERT_TRUE(pump_until(loop, [&] { return service.requests().size() == 3; }));
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(store->save_in_flight());
    EXPECT_TRUE(store->beat_in_flight());
    ASSERT_TRUE(pump_until(loop, [&] {
        return !loaded.empty() && !store->save_in_flight() && !store->beat_in_flight();
    }));
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace talvor
