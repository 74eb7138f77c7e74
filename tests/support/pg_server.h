// A private PostgreSQL server for one test program (Debian's postgresql package): its data
// folder and Unix socket in a temporary folder of its own, no TCP listener, stopped and removed
// at the end. As root it runs as the package's `postgres` user.
//
//   test::PgServer pg;               // initdb, then started
//   std::string url = pg.new_database();  // an empty database's connection text
//   pg.stop(); pg.start();           // a restart in play
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "server/pg_connection.h"
#include "support/service_user.h"
#include "support/temp_dir.h"

namespace talvor::test {

class PgServer {
public:
    static constexpr const char* BIN = "/usr/lib/postgresql/15/bin";
    static constexpr const char* USER = "postgres";  // the unprivileged user, when we are root
    static constexpr const char* SUPERUSER = "talvor";
    static constexpr int PORT = 5432;  // names the socket file only

    // `durable`: the server's default fsync and commit settings (for benchmarks); off, tests
    // skip the syncs.
    explicit PgServer(bool durable = false) : _dir("pg"), _durable(durable) {
        _data = _dir / "data";
        _socket = _dir / "run";
        std::filesystem::create_directory(_data);
        std::filesystem::create_directory(_socket);
        if (!give_to_service_user(_data, USER) || !give_to_service_user(_socket, USER)) return;
        ::chmod(_socket.c_str(), 0755);
        const int rc = run_program(as_service_user({std::string(BIN) + "/initdb", "-D", _data.string(), "-A", "trust", "-U",
                                                    SUPERUSER, "-E", "UTF8", "--locale=C", "--no-sync"},
                                                   USER),
                                   _dir / "initdb.log");
        _ready = rc == 0 && start();
    }
    ~PgServer() { stop(); }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool ok() const { return _ready; }

    bool start() {
        std::string options = "-k " + _socket.string() + " -p " + std::to_string(PORT) + " -c listen_addresses=";
        if (!_durable) options += " -c fsync=off -c synchronous_commit=off";
        const int rc = run_program(as_service_user({std::string(BIN) + "/pg_ctl", "-D", _data.string(), "-l",
                                                    (_socket / "server.log").string(), "-w", "-t", "60", "-o", options,
                                                    "start"},
                                                   USER));
        _running = rc == 0;
        return _running;
    }

    // "fast": connections are ended at once, as a restart of the database host does.
    bool stop() {
        if (!_running) return true;
        const int rc = run_program(
            as_service_user({std::string(BIN) + "/pg_ctl", "-D", _data.string(), "-m", "fast", "-w", "stop"}, USER));
        _running = rc != 0;
        return rc == 0;
    }

    std::string conninfo(const std::string& database = "postgres") const {
        return "host=" + _socket.string() + " port=" + std::to_string(PORT) + " user=" + SUPERUSER +
               " dbname=" + database;
    }

    // A new empty database's connection text; empty when it could not be made.
    std::string new_database() {
        static std::atomic<int> counter{0};
        const std::string name = "realm_" + std::to_string(++counter);
        PgConnection c;
        if (!c.open(conninfo())) return {};
        // The name is ours, made of letters and digits: no outside text reaches the statement.
        if (!c.run("CREATE DATABASE " + name)) return {};
        return conninfo(name);
    }

    const std::filesystem::path& folder() const { return _dir.path(); }

private:
    TempDir _dir;
    std::filesystem::path _data;
    std::filesystem::path _socket;
    bool _durable = false;
    bool _ready = false;
    bool _running = false;
};

}  // namespace talvor::test
