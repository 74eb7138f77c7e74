// What the PostgreSQL tests share: one private server per test program, a GameServer on a new
// database of it, and waits on real time (the store answers from its own thread).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/account_database.h"
#include "server/game_server.h"
#include "server/pg_store.h"
#include "server/server_harness.h"
#include "server/realm_bus.h"
#include "support/nats_server_process.h"
#include "support/pg_server.h"

namespace talvor::testing {

inline test::PgServer& shared_pg() {
    static test::PgServer server;
    return server;
}

// A harness whose server keeps its records in `database_url`.
inline std::unique_ptr<ServerHarness> harness_on(const std::string& database_url) {
    auto h = std::make_unique<ServerHarness>(ServerHarness::Deferred{});
    GameServer::Options o;
    o.database_url = database_url;
    h->open(std::move(o));
    return h;
}

// Processes of one realm: a new database of the shared server and a private nats-server of
// the test's own, each process a harness on both.
class RealmOnDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(test::PgServer::BIN)) GTEST_SKIP() << "PostgreSQL is not installed";
        ASSERT_TRUE(shared_pg().ok()) << "the private PostgreSQL did not start";
        ASSERT_TRUE(nats.ok()) << "nats-server did not start";
        url = shared_pg().new_database();
        ASSERT_FALSE(url.empty());
    }

    // A process of the realm; `o` gives what else it needs.
    std::unique_ptr<ServerHarness> realm_process(GameServer::Options o = {}) {
        auto h = std::make_unique<ServerHarness>(ServerHarness::Deferred{});
        o.database_url = url;
        o.nats_url = nats.url();
        h->open(std::move(o));
        EXPECT_TRUE(h->server->realm_bus() && h->server->realm_bus()->connected());
        return h;
    }

    std::string url;
    test::NatsServerProcess nats;
};

// Frames on real time until pred() holds; the manual clock stays where it is.
template <class Pred>
bool wait_for(ServerHarness& h, Pred&& pred, double seconds = 10.0) {
    return test::pump_until(h.loop, pred, seconds, 0.0);
}

inline bool wait_written(ServerHarness& h, double seconds = 15.0) {
    return wait_for(h, [&] { return h.server->pg && h.server->pg->all_written(); }, seconds);
}

// Sends the request and waits for the n-th answer of type T.
template <class T, class Call>
T ask(ServerHarness& h, Client& c, const Call& call, size_t n) {
    h.send(c, call);
    EXPECT_TRUE(wait_for(h, [&] { return c.count<T>() >= n; })) << Call::spec.name;
    return c.count<T>() >= n ? c.all<T>()[n - 1] : T{};
}

}  // namespace talvor::testing
