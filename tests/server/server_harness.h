// A GameServer on the in-memory network with a manual clock, and clients that record every
// call they receive. Calls travel through the real layers, handshake and framing.
//
//   ServerHarness h;
//   Client& a = h.connect();
//   h.send(a, rpc::RequestAuth{"ayse", "sifre123", 4, true});
//   h.pump();
//   a.last<rpc::AuthResult>().ok
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "server/account_database.h"
#include "server/game_server.h"
#include "shared/game_constants.h"
#include "shared/game_data.h"
#include "shared/remote_calls.h"
#include "support/pump.h"
#include "support/temp_dir.h"

namespace talvor::testing {

// Runs frames on real time (for real sockets and child processes) until pred() holds or the
// time is up; each frame counts as 2 ms, so the server's ticks keep running.
inline bool pump_real_time_until(FrameLoop& loop, const std::function<bool()>& pred, double seconds = 10.0) {
    return test::pump_until(loop, pred, seconds, 0.002);
}

inline void pump_real_time_for(FrameLoop& loop, double seconds) { test::pump_for(loop, seconds, 0.002); }

struct Client {
    explicit Client(FrameLoop& loop) : layer(loop) {}

    MultiplayerLayer layer;
    std::vector<std::any> calls;    // every call received, in order
    std::vector<std::string> names; // their names, in the same order
    bool closed = false;            // the server ended the connection
    Connection server_closed;

    // The id the server gave this connection; kept after the connection ends.
    PeerId id() const { return peer; }
    PeerId peer = 0;

    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& c : calls)
            if (const T* t = std::any_cast<T>(&c)) out.push_back(*t);
        return out;
    }
    template <class T>
    size_t count() const {
        return all<T>().size();
    }
    template <class T>
    T last() const {
        auto v = all<T>();
        EXPECT_FALSE(v.empty()) << "no " << T::spec.name << " received";
        return v.empty() ? T{} : v.back();
    }
    // System messages (chat lines with an empty sender), in order.
    std::vector<std::string> system_lines() const {
        std::vector<std::string> out;
        for (const auto& c : all<rpc::ReceiveChat>())
            if (c.from_name.empty()) out.push_back(c.text);
        return out;
    }
    void clear() {
        calls.clear();
        names.clear();
    }
};

// Makes the client's layer record every call it receives, and note when the server closes.
inline void record_calls(Client& c) {
    Client* raw = &c;
    c.layer.set_receiver([raw](PeerId from, int, std::span<const uint8_t> frame) {
        auto record = [raw](PeerId, const auto& call) {
            using T = std::decay_t<decltype(call)>;
            raw->calls.emplace_back(call);
            raw->names.emplace_back(T::spec.name);
        };
        return rpc::dispatch(frame, from, false, record) == rpc::DecodeError::none;
    });
    c.server_closed = c.layer.server_disconnected.connect([raw] { raw->closed = true; });
}

class ServerHarness {
public:
    // The monotonic clock starts at zero; by default the tests start well clear of it.
    explicit ServerHarness(std::filesystem::path data_dir = {}, GameServer::Options options = {},
                           double start_at = 1.0)
        : loop(clock), net(loop), server_layer(loop) {
        // A folder of its own goes with the harness; a given one stays (a restart reuses it).
        if (data_dir.empty()) own_dir.emplace("server");
        dir = data_dir.empty() ? own_dir->path() : data_dir;
        open(std::move(options), start_at);
    }

    // The network and the clock without a server yet: open() starts it.
    struct Deferred {};
    explicit ServerHarness(Deferred) : loop(clock), net(loop), server_layer(loop), own_dir(std::in_place, "server") {
        dir = own_dir->path();
    }

    // Gives the server's layer its transport, starts the server on it and moves the clock by
    // `start_at` in one frame (none when 0).
    void open(GameServer::Options options = {}, double start_at = 1.0) {
        server_layer.install(net.make_server());
        start_server(std::move(options));
        if (start_at > 0.0) advance(start_at);
    }

    ~ServerHarness() {
        server.reset();
        clients.clear();
    }

    void start_server(GameServer::Options options = {}) {
        options.data_dir = dir.string();
        options.log_info = [this](const std::string& l) { info.push_back(l); };
        options.log_error = [this](const std::string& l) { errors.push_back(l); };
        server = std::make_unique<GameServer>(loop, server_layer, std::move(options));
        rpc::route_to_server(server_layer, *server);
    }

    // A client connected and handed its id; nothing sent yet.
    Client& connect() {
        auto c = std::make_unique<Client>(loop);
        Client* raw = c.get();
        raw->layer.install(net.make_client());
        record_calls(*raw);
        clients.push_back(std::move(c));
        pump();
        raw->peer = raw->layer.unique_id();
        EXPECT_GT(raw->id(), 1) << "client did not connect";
        return *raw;
    }

    template <class Call>
    void send(Client& c, const Call& call) {
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, call)) << Call::spec.name;
    }

    // Frames sent now arrive at the next poll, and their answers at the one after.
    void pump(int frames = 3) {
        for (int i = 0; i < frames; ++i) loop.step(0.0);
    }

    // Moves the clock and runs one frame of that length.
    void advance(double seconds) {
        clock.advance_s(seconds);
        loop.step(seconds);
    }

    Client& login(const std::string& user, const std::string& password = "sifre123", bool register_ = true) {
        Client& c = connect();
        send(c, rpc::RequestAuth{user, password, GameConstants::PROTOCOL_VERSION, register_});
        pump();
        return c;
    }

    // Registers, creates one character and enters the world with it.
    Client& enter(const std::string& user, const std::string& character, int race = 0) {
        Client& c = login(user);
        advance(0.5);  // clear of the lobby throttle
        send(c, rpc::RequestCreateCharacter{character, race, 0, 0});
        pump();
        auto list = c.last<rpc::CharactersUpdated>().character_list;
        EXPECT_FALSE(list.empty());
        send(c, rpc::RequestEnterWorld{list.empty() ? 0 : list.back().id});
        pump();
        EXPECT_TRUE(server->players().contains(c.id()));
        return c;
    }

    const GameServer::ServerPlayer& player(const Client& c) const { return *server->find_player(c.id()); }

    // Bots (players in the world without a connection, far from everyone) that bring
    // `layer` up to `count` players; they leave again through remove().
    std::vector<PeerId> fill_layer(int layer, int count) {
        std::vector<PeerId> bots;
        const int* present = server->layer_counts().find(layer);
        for (int n = present ? *present : 0; n < count; ++n) {
            const PeerId id = next_bot++;
            server->admit_for_test(id, {"Bot" + std::to_string(id), 0, 0, 0, Vec3f{-5000.0f, 0.0f, -5000.0f}, 0.0, layer});
            bots.push_back(id);
        }
        return bots;
    }
    void remove(const std::vector<PeerId>& bots) {
        for (PeerId id : bots) server->disconnect_for_test(id);
    }

    bool logged(const std::string& line) const { return std::find(info.begin(), info.end(), line) != info.end(); }

    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer server_layer;
    std::optional<test::TempDir> own_dir;  // removed after the server is gone
    std::filesystem::path dir;
    std::vector<std::string> info;
    std::vector<std::string> errors;
    std::unique_ptr<GameServer> server;
    std::vector<std::unique_ptr<Client>> clients;
    PeerId next_bot = 1'000'000'000;
};

}  // namespace talvor::testing
