// The server on the PostgreSQL store with a large realm: the start, logins that read their
// account, a burst of registrations, an autosave of players walking, the game thread's longest
// frame and the process's resident memory.
//
//   bench_pg_store [--accounts=N] [--online=N] [--burst=N] [--transfer=1]
//
// --transfer=1 also times an --export of the realm and an --import of that document into a new
// database.
//
// A private PostgreSQL (fsync on) is started in a temporary folder; the realm (N accounts with
// two characters each, one password shared by all) is written straight into it with SQL, as an
// import leaves it. The server runs on the real clock and an in-memory network without
// clients: requests go in through the entry points, answers are seen in the server's tables.
// Frames are paced every 10 ms as the server's own loop paces them; a frame's length is the
// time of its step (I/O handlers, the server's duties).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "server/account_database.h"
#include "server/game_server.h"
#include "server/password_hasher.h"
#include "server/pg_connection.h"
#include "server/pg_rows.h"
#include "server/pg_schema.h"
#include "server/pg_store.h"
#include "server/pg_transfer.h"
#include "shared/game_constants.h"
#include "support/pg_server.h"

namespace {

using namespace talvor;
using Steady = std::chrono::steady_clock;
using C = GameConstants;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

long rss_mb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    p.p50 = v[v.size() / 2];
    p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    p.max = v.back();
    return p;
}

long arg(int argc, char** argv, const std::string& name, long fallback) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with(name + "=")) return std::stol(a.substr(name.size() + 1));
    }
    return fallback;
}

struct Run {
    explicit Run(const std::string& url) : loop(clock), net(loop), layer(loop) {
        layer.install(net.make_server());
        GameServer::Options o;
        o.database_url = url;
        o.password_threads = GameServer::DEFAULT_PASSWORD_THREADS;
        o.log_info = [](const std::string& l) { if (std::getenv("BENCH_LOG")) std::fprintf(stderr, "%s\n", l.c_str()); };
        o.log_error = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
        server = std::make_unique<GameServer>(loop, layer, o);
        last = Steady::now();
    }
    // One paced frame; its length counts towards the longest.
    void frame() {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto now = Steady::now();
        const double delta = std::chrono::duration<double>(now - last).count();
        last = now;
        const auto t = Steady::now();
        loop.step(delta);
        longest = std::max(longest, ms_since(t));
    }
    template <class Pred>
    bool until(Pred&& done, double seconds = 120.0) {
        const auto end = Steady::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (Steady::now() > end) return false;
            frame();
        }
        return true;
    }
    GameServer::PeerId open() {
        const GameServer::PeerId id = next_id++;
        server->connect_for_test(id);
        return id;
    }

    SystemClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer layer;
    std::unique_ptr<GameServer> server;
    Steady::time_point last;
    double longest = 0.0;
    GameServer::PeerId next_id = 2;
};

// N accounts "uye1" … with characters 2n − 1 ("Ca<n>") and 2n ("Cb<n>"), in batches.
bool fill_realm(PgConnection& c, long accounts) {
    const std::string pw = pg_rows::record_text(PasswordHasher::make_record("sifre123"));
    const long batch = 50000;
    for (long first = 1; first <= accounts; first += batch) {
        const long last = std::min(accounts, first + batch - 1);
        const std::vector<std::optional<std::string>> p = {std::to_string(first), std::to_string(last), pw};
        PgResult a = c.exec(
            "INSERT INTO accounts (key, record) SELECT 'uye' || g, json_build_object('username', 'uye' || g, 'pw', $3::json, "
            "'created', '2026-01-01 10:00:00', 'last_login', '', 'characters', json_build_array(2 * g - 1, 2 * g))::text "
            "FROM generate_series($1::bigint, $2::bigint) g",
            p);
        PgResult ch = c.exec(
            "INSERT INTO characters (id, account, name_key, record) SELECT 2 * g - k, 'uye' || g, "
            "lower(CASE k WHEN 1 THEN 'Ca' ELSE 'Cb' END || g), json_build_object('id', 2 * g - k, "
            "'name', CASE k WHEN 1 THEN 'Ca' ELSE 'Cb' END || g, 'account', 'uye' || g, 'race', g % 2, 'class', k, "
            "'gender', 0, 'level', 1 + g % 20, 'xp', 0, 'x', (g % 200)::float8, 'y', 0.0::float8, 'z', (g % 300)::float8, "
            "'rot', 0.0::float8, 'created', '2026-01-01 10:00:00', 'last_seen', '')::text "
            "FROM generate_series($1::bigint, $2::bigint) g, (VALUES (0), (1)) AS kinds(k)",
            {p[0], p[1]});
        if (!a.ok() || !ch.ok()) {
            std::fprintf(stderr, "realm: %s %s\n", a.error().c_str(), ch.error().c_str());
            return false;
        }
    }
    return c.exec("SELECT setval('character_ids', $1)", {std::to_string(2 * accounts)}).ok() && c.run("ANALYZE");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long accounts = arg(argc, argv, "--accounts", 100000);
    const long online = arg(argc, argv, "--online", 2000);
    const long burst = arg(argc, argv, "--burst", 200);
    std::printf("accounts %ld, online %ld, burst %ld\n", accounts, online, burst);

    test::PgServer pg(true);
    if (!pg.ok()) {
        std::fprintf(stderr, "PostgreSQL did not start\n");
        return 1;
    }
    const std::string url = pg.new_database();
    {
        PgConnection c;
        if (!c.open(url) || !pg_schema::prepare(c).ok) return 1;
        const auto t = Steady::now();
        if (!fill_realm(c, accounts)) return 1;
        std::printf("realm written: %.1f s\n", ms_since(t) / 1000.0);
    }
    if (arg(argc, argv, "--transfer", 0) != 0) {
        // The operator's move out and back in: --export of the realm, --import of that document.
        PgConnection from, to;
        const std::string other = pg.new_database();
        if (!from.open(url) || !to.open(other) || !pg_schema::prepare(to).ok) return 1;
        const test::TempDir folder("bench_pg_transfer");
        auto t = Steady::now();
        if (!pg_transfer::export_realm(from, folder / "realm.json").ok) return 1;
        std::printf("export: %.1f s (%.0f MB)\n", ms_since(t) / 1000.0,
                    static_cast<double>(std::filesystem::file_size(folder / "realm.json")) / 1e6);
        t = Steady::now();
        const auto in = pg_transfer::import_realm(to, folder / "realm.json", LogSink{});
        if (!in.ok) return 1;
        std::printf("import: %.1f s (%lld accounts, %lld characters)\n", ms_since(t) / 1000.0,
                    static_cast<long long>(in.accounts), static_cast<long long>(in.characters));
    }
    const long rss_before = rss_mb();

    // The start: the checks the start-up makes, then the server until it takes logins.
    const auto start = Steady::now();
    {
        PgConnection c;
        if (!c.open(url) || !pg_schema::prepare(c).ok) return 1;
    }
    Run run(url);
    run.until([&] { return run.server->db_ready(); });
    const double start_ms = ms_since(start);
    std::printf("start: %.1f ms, resident %ld MB (before the server %ld MB)\n", start_ms, rss_mb(), rss_before);

    // Logins of existing accounts spread over the realm, one begun per frame, each entering the
    // world with its first character.
    std::mt19937 rng(7);
    std::uniform_int_distribution<long> pick(1, accounts);
    std::vector<long> chosen;
    while (static_cast<long>(chosen.size()) < online) {
        const long n = pick(rng);
        if (std::find(chosen.begin(), chosen.end(), n) == chosen.end()) chosen.push_back(n);
    }
    struct Login {
        GameServer::PeerId id;
        long n;
        Steady::time_point began;
        bool done = false;
    };
    std::vector<Login> logins;
    std::vector<double> login_ms;
    run.longest = 0.0;
    size_t next = 0;
    const auto logins_began = Steady::now();
    while (login_ms.size() < chosen.size()) {
        if (next < chosen.size()) {
            Login l{run.open(), chosen[next], Steady::now()};
            run.server->handle_auth(l.id, "uye" + std::to_string(l.n), "sifre123", C::PROTOCOL_VERSION, false);
            logins.push_back(l);
            ++next;
        }
        run.frame();
        for (Login& l : logins) {
            if (l.done || !run.server->sessions().contains(l.id)) continue;
            l.done = true;
            login_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - l.began).count());
            run.server->handle_enter_world(l.id, 2 * l.n - 1);
        }
        if (ms_since(logins_began) > 30000) {
            for (const Login& l : logins)
                if (!l.done)
                    std::printf("stuck: uye%ld peer %d pending %d session %d derivations %zu rows %zu\n", l.n, l.id,
                                (int)run.server->pending().contains(l.id), (int)run.server->sessions().contains(l.id),
                                run.server->derivations_in_flight(), run.server->pg->rows_waiting());
            break;
        }
    }
    const Percentiles lp = percentiles(login_ms);
    std::printf("logins: %zu, p50 %.1f ms, p99 %.1f ms, max %.1f ms; in the world %zu; longest frame %.1f ms\n",
                login_ms.size(), lp.p50, lp.p99, lp.max, run.server->players().size(), run.longest);
    run.until([&] { return run.server->pg->all_written(); });

    // An autosave of everyone walking: every player a step further.
    run.longest = 0.0;
    run.server->shift_all_for_test(Vec3f{0.5f, 0.0f, 0.25f});
    auto t = Steady::now();
    run.server->save_all();
    const double handover_ms = ms_since(t);
    const size_t rows = run.server->pg->rows_waiting();
    run.until([&] { return run.server->pg->all_written(); });
    std::printf("autosave of %zu walking players: hand-over %.2f ms on the game thread, %zu rows stored in %.1f ms; "
                "longest frame %.1f ms\n",
                run.server->players().size(), handover_ms, rows, ms_since(t), run.longest);

    // A burst of registrations, all begun in one frame.
    run.longest = 0.0;
    std::vector<std::pair<GameServer::PeerId, Steady::time_point>> regs;
    for (long i = 0; i < burst; ++i) {
        const GameServer::PeerId id = run.open();
        regs.emplace_back(id, Steady::now());
        run.server->handle_auth(id, "yeni" + std::to_string(i), "sifre123", C::PROTOCOL_VERSION, true);
    }
    std::vector<double> reg_ms;
    std::vector<bool> reg_done(regs.size(), false);
    t = Steady::now();
    run.until([&] {
        for (size_t i = 0; i < regs.size(); ++i) {
            if (reg_done[i] || !run.server->sessions().contains(regs[i].first)) continue;
            reg_done[i] = true;
            reg_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - regs[i].second).count());
        }
        return reg_ms.size() == regs.size();
    });
    const Percentiles rp = percentiles(reg_ms);
    std::printf("burst of %zu registrations: all in %.0f ms, p50 %.1f ms, p99 %.1f ms; longest frame %.1f ms\n",
                reg_ms.size(), ms_since(t), rp.p50, rp.p99, run.longest);

    run.until([&] { return run.server->pg->all_written(); });
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("resident now %ld MB, peak %ld MB; accounts in memory %ld\n", rss_mb(), ru.ru_maxrss / 1024,
                static_cast<long>(run.server->db->account_count()));
    return 0;
}
