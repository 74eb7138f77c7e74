// What the PostgreSQL tests share: one private server per test program, a GameServer on a new
// database of it, and waits on real time (the store answers from its own thread).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/account_database.h"
#include "server/game_server.h"
#include "server/pg_store.h"
#include "server/server_harness.h"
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
