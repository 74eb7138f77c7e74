// A party's member handed over across two server processes of one realm: the time from the
// member's acceptance (`request_party` "accept" on its process) until its client, connected to
// the leader's process with the ticket it was given, hears "%s partiye katıldı.". In between:
// the acceptance over the bus, the ticket back, the member's save written and acknowledged by
// PostgreSQL, `receive_handoff`, the ticket entry with the account's fresh read and lease, and
// the world entry into the leader's layer and party. Both servers run in this one program,
// each on its own loop and in-memory network, on a private nats-server and a private
// PostgreSQL with its default durable commits; the store's, the bus's and the NATS client's
// threads are the real ones. p50 and p99 over the run's handoffs are the counters.
//
//   build/rel/bench/bench_realm_handoff --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "server/game_server.h"
#include "server/pg_store.h"
#include "server/realm_bus.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"
#include "support/nats_server_process.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

using namespace talvor;
using Steady = std::chrono::steady_clock;
using C = GameConstants;

struct Process {
    Process(const std::string& database, const std::string& bus, int offset, const std::string& public_url)
        : loop(clock), net(loop), layer(loop) {
        layer.install(net.make_server());
        GameServer::Options o;
        o.data_dir = dir.path().string();
        o.log_info = [](const std::string&) {};
        o.log_error = [](const std::string&) {};
        o.database_url = database;
        o.nats_url = bus;
        o.layer_offset = offset;
        o.public_url = public_url;
        server = std::make_unique<GameServer>(loop, layer, o);
        rpc::route_to_server(layer, *server);
        clock.advance_s(1.0);
        loop.step(0.0);
    }
    void turn() {
        loop.io().restart();
        loop.io().run_one_for(std::chrono::microseconds(200));
        loop.step(0.0);
    }

    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer layer;
    test::TempDir dir{"bench_handoff"};
    std::unique_ptr<GameServer> server;
};

// A client connection that keeps what the benchmark waits for.
struct Peer {
    explicit Peer(Process& p) : layer(p.loop) {
        layer.install(p.net.make_client());
        layer.set_receiver([this](PeerId from, int, std::span<const uint8_t> frame) {
            rpc::dispatch(frame, from, false, [this](PeerId, const auto& call) {
                using T = std::decay_t<decltype(call)>;
                if constexpr (std::is_same_v<T, rpc::AuthResult>) auth.push_back(call);
                if constexpr (std::is_same_v<T, rpc::CharactersUpdated>) characters = call.character_list;
                if constexpr (std::is_same_v<T, rpc::LoginAccepted>) ++entered;
                if constexpr (std::is_same_v<T, rpc::ReceivePartyInvite>) ++invited;
                if constexpr (std::is_same_v<T, rpc::ReceiveHandoff>) handoff = call;
                if constexpr (std::is_same_v<T, rpc::ReceiveChat>)
                    if (call.from_name.empty()) lines.push_back(call.text);
            });
            return true;
        });
    }
    bool told(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
    template <class Call>
    void send(const Call& c) {
        rpc::send(layer, SERVER_PEER_ID, c);
    }

    MultiplayerLayer layer;
    std::vector<rpc::AuthResult> auth;
    std::vector<CharacterSummary> characters;
    int entered = 0;
    int invited = 0;
    std::optional<rpc::ReceiveHandoff> handoff;
    std::vector<std::string> lines;
};

// Turns both processes until done() holds; false after 10 s.
template <class Pred>
bool until(Process& a, Process& b, Pred&& done) {
    const auto end = Steady::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Steady::now() > end) return false;
        a.turn();
        b.turn();
    }
    return true;
}

void BM_RealmHandoff(benchmark::State& state) {
    test::NatsServerProcess nats;
    if (!nats.ok()) return state.SkipWithError("nats-server did not start");
    test::PgServer pg(/*durable=*/true);
    if (!pg.ok()) return state.SkipWithError("PostgreSQL did not start");
    const std::string database = pg.new_database();
    Process lead(database, nats.url(), 100, "127.0.0.1:7101");
    Process far(database, nats.url(), 200, "127.0.0.1:7102");
    std::vector<std::unique_ptr<Peer>> peers;
    auto connect = [&](Process& p) -> Peer& {
        peers.push_back(std::make_unique<Peer>(p));
        Peer& c = *peers.back();
        until(lead, far, [&] { return c.layer.unique_id() > 1; });
        return c;
    };
    // Logs in (registering the first time), enters the world with the account's character.
    auto enter = [&](Process& p, const std::string& user, const std::string& name, bool first) -> Peer& {
        Peer& c = connect(p);
        c.send(rpc::RequestAuth{user, "sifre123", C::PROTOCOL_VERSION, first});
        until(lead, far, [&] { return !c.auth.empty(); });
        std::vector<CharacterSummary> list = c.auth.back().character_list;
        if (first) {
            p.clock.advance_s(0.5);
            c.send(rpc::RequestCreateCharacter{name, 0, 0, 0});
            until(lead, far, [&] { return !c.characters.empty(); });
            list = c.characters;
        }
        if (!list.empty()) c.send(rpc::RequestEnterWorld{list[0].id});
        until(lead, far, [&] { return c.entered == 1; });
        return c;
    };
    Peer& leader = enter(lead, "lider", "Lider", true);
    if (leader.entered != 1) return state.SkipWithError("the leader did not enter");

    std::vector<double> ms;
    bool first = true;
    for (auto _ : state) {
        state.PauseTiming();
        Peer& member = enter(far, "uye", "Uye", first);
        first = false;
        const bool known = until(lead, far, [&] { return lead.server->online_count() == 2 && far.server->online_count() == 2; });
        lead.clock.advance_s(0.35);  // clear of the party throttle
        leader.send(rpc::RequestParty{"invite", "Uye"});
        if (!known || !until(lead, far, [&] { return member.invited == 1; }))
            return state.SkipWithError("the invitation did not arrive");
        far.clock.advance_s(0.35);
        state.ResumeTiming();

        const auto start = Steady::now();
        member.send(rpc::RequestParty{"accept", ""});
        if (!until(lead, far, [&] { return member.handoff.has_value(); })) return state.SkipWithError("no handoff");
        Peer& arrived = connect(lead);
        arrived.send(rpc::RequestTicketEntry{member.handoff->ticket, C::PROTOCOL_VERSION});
        if (!until(lead, far, [&] { return arrived.told("Uye partiye katıldı."); }))
            return state.SkipWithError("the member did not join");
        const double took = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);

        state.PauseTiming();
        // Back to where it started: the member logs out of the leader's process.
        arrived.layer.close();
        far.clock.advance_s(1.0);  // the handed-over connection is closed there
        until(lead, far, [&] {
            return lead.server->players().size() == 1 && far.server->sessions().empty() && lead.server->pg->all_written();
        });
        lead.clock.advance_s(0.35);
        state.ResumeTiming();
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * double(ms.size())))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}
BENCHMARK(BM_RealmHandoff)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
