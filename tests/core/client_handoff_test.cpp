// A session handed from one process of the realm to another: two scripted servers, the first
// in the world sending receive_handoff, the second checking that the ticket entry comes first
// and answering it. On the in-memory network (the address picks the network), and once over
// real sockets on loopback, where the address's scheme picks the transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_session.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/memory_network.h"
#include "engine/net/ws_transport.h"
#include "shared/remote_calls.h"
#include "support/pump.h"
#include "support/scripted_server.h"

namespace talvor {
namespace {

// A fixture wires one ClientSession to two scripted servers through a make_transport hook that
// records what is dialled and picks an in-memory network by address. A test brings the session
// into the first server's world with in_world(), has that server send ReceiveHandoff, and steps
// the loop with pump() so that both sides react. Results are read from the counters and lists
// filled by the session's events and from what the servers recorded. Time moves by hand, except in
// the last test, which runs real sockets on the system clock.
constexpr const char* LEADER = "127.0.0.1:7002";  // the second server's address
constexpr const char* NOWHERE = "127.0.0.1:7009";  // nothing listens there
constexpr const char* TICKET = "b1l3t-9f2c";
constexpr const char* REFUSED = "Geçiş bileti geçersiz ya da süresi dolmuş; yeniden giriş yap.";

class ClientHandoffTest : public ::testing::Test {
protected:
    ClientHandoffTest() : loop(clock), net_a(loop), net_b(loop), net_none(loop), a(loop), b(loop), layer(loop) {
        // Each server listens on its own network, so the address dialled alone decides which
        // server can answer. net_none gets no server, and any address the hook below doesn't know,
        // NOWHERE included, ends up there and fails to connect.
        a.listen(net_a.make_server());
        b.listen(net_b.make_server());
        ClientSession::Settings settings;
        settings.make_transport = [this](const std::string& address, int port) -> std::unique_ptr<Transport> {
            dials.push_back(address + ":" + std::to_string(port));
            if (address == "127.0.0.1" && port == 7001) return net_a.make_client();
            if (address == "127.0.0.1" && port == 7002) return net_b.make_client();
            if (address == "ws://127.0.0.1:7003/") return net_b.make_client();
            return net_none.make_client();
        };
        session = std::make_unique<ClientSession>(loop, layer, settings);
        events += session->disconnected.connect([this](const std::string& r) { disconnects.push_back(r); });
        events += session->login_failed.connect([this](const std::string& r) { failures.push_back(r); });
        events += session->auth_succeeded.connect(
            [this](const std::string&, const std::vector<CharacterSummary>&) { ++auth_events; });
        events += session->login_succeeded.connect([this] { ++entries; });
        events += session->handoff_started.connect([this] { ++started; });
        events += session->party_changed.connect(
            [this](const std::string& leader, const std::vector<std::string>&) { parties.push_back(leader); });
    }
    ~ClientHandoffTest() override {
        // The order counts: the listeners and the make_transport hook write to members declared
        // after session, which would be destroyed before it. Dropping the connections and then the
        // session here means neither can call back into a destroyed list.
        events.clear();
        session.reset();
    }
    // The clock takes milliseconds and the loop takes seconds, so both are moved by the same 16 ms
    // per frame. The default of three frames passes 48 ms; longer waits are made by advancing the
    // clock directly.
    void pump(int frames = 3) {
        for (int i = 0; i < frames; ++i) {
            clock.advance_ms(16);
            loop.step(0.016);
        }
    }
    // Logged in on the first server and in its world.
    void in_world() {
        // A true result from connect_and_auth would mean an error. The ASSERT macros only leave
        // this helper, not the calling test, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_FALSE(session->connect_and_auth("127.0.0.1", 7001, "ayse", "gizli-123", false));
        pump();
        ASSERT_TRUE(session->is_online());
        me_on_a = a.last_peer;
        a.say(me_on_a, rpc::AuthResult{true, "", "Ayşe", {{4, "Ayşe", 0, 1, 1, 1}}});
        a.admit(me_on_a, "Ayşe", {5, 1, -60});
        pump();
        ASSERT_EQ(entries, 1);
        ASSERT_TRUE(session->login_data.has_value());
        // Wipes the traces of the first login, so later checks see the handoff alone: a.calls is
        // compared whole when the session comes back to this server, and the entry count must
        // start from zero for the next call of in_world().
        a.calls.clear();
        entries = auth_events = 0;
    }

    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net_a, net_b, net_none;
    test::ScriptedServer a, b;
    MultiplayerLayer layer;
    std::unique_ptr<ClientSession> session;
    PeerId me_on_a = 0;
    std::vector<std::string> dials, disconnects, failures, parties;
    int auth_events = 0, entries = 0, started = 0;
    ConnectionSet events;
};

TEST_F(ClientHandoffTest, FollowsAHandoffStraightIntoTheLeadersWorld) {
    ASSERT_NO_FATAL_FAILURE(in_world());
    a.say(me_on_a, rpc::ReceiveHandoff{LEADER, TICKET});
    pump();
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(session->handing_off());
    EXPECT_EQ(dials.back(), "127.0.0.1:7002");
    // The old link is gone, and not as a lost one.
    EXPECT_EQ(a.left.size(), 1u);
    EXPECT_TRUE(disconnects.empty());
    EXPECT_TRUE(failures.empty());
    // The entry data of the old world is emptied as soon as the handoff starts. It is filled again
    // by the second server's admission below, so a value seen there can't be a leftover.
    EXPECT_FALSE(session->login_data.has_value());
    // The ticket is the first and only call on the new connection.
    ASSERT_EQ(b.calls, std::vector<uint8_t>{rpc::index_of<rpc::RequestTicketEntry>});
    EXPECT_EQ(b.tickets[0].ticket, TICKET);
    EXPECT_EQ(b.tickets[0].protocol, 4);

    const PeerId me_on_b = b.last_peer;
    b.say(me_on_b, rpc::AuthResult{true, "", "Ayşe", {{4, "Ayşe", 0, 1, 1, 1}}});
    // The party travels with the admission. Its first name, Veli, is the leader that party_changed
    // reports below, although the admitted player is Ayşe.
    b.admit(me_on_b, "Ayşe", {5, 1, -60}, {"Veli", "Ayşe"});
    pump();
    EXPECT_EQ(auth_events, 0) << "no character selection on the way";
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(session->handing_off());
    EXPECT_EQ(session->account_name, "Ayşe");
    EXPECT_EQ(session->local_name, "Ayşe");
    ASSERT_TRUE(session->login_data.has_value());
    EXPECT_EQ(session->login_data->pos, Vec3f(5, 1, -60));
    EXPECT_EQ(parties, std::vector<std::string>{"Veli"});
    EXPECT_EQ(layer.unique_id(), me_on_b);
    EXPECT_TRUE(disconnects.empty());
    EXPECT_EQ(session->handoffs_followed(), 1u);
    EXPECT_EQ(session->handoffs_failed(), 0u);

    // The session plays on with the new server, and a later handoff is followed again.
    session->send_chat("selam");
    pump();
    EXPECT_EQ(b.chats, std::vector<std::string>{"selam"});
    EXPECT_TRUE(a.chats.empty());
    // Sends the session back to the first server, which works only if the first handoff left it in
    // the ordinary in-world state. The handoff count goes from 1 to 2, and a.calls, cleared in
    // in_world(), holds just the new ticket entry.
    b.say(me_on_b, rpc::ReceiveHandoff{"127.0.0.1:7001", "ikinci"});
    pump();
    EXPECT_EQ(started, 2);
    EXPECT_EQ(a.calls, std::vector<uint8_t>{rpc::index_of<rpc::RequestTicketEntry>});
}

// Each way a handoff fails ends it with the reason, the connection closed, as a lost link does.
TEST_F(ClientHandoffTest, ARefusedTicketOrAnUnreachableProcessEndsWithTheReason) {
    struct Case {
        const char* name;
        const char* address;
        std::function<void()> then;  // what the second server does
        std::string reason;
    };
    // Each action runs after the session has had frames to dial and present its ticket. The
    // lambdas capture this, so b.last_peer is read at that moment and names the current case's
    // connection, not one from an earlier case.
    const std::vector<Case> cases = {
        {"refused ticket", LEADER,
         [this] { b.say(b.last_peer, rpc::AuthResult{false, REFUSED, "", {}}); }, REFUSED},
        {"kicked on entry", LEADER,
         [this] { b.say(b.last_peer, rpc::LoginRejected{"Hesabına başka bir cihazdan giriş yapıldı."}); },
         "Hesabına başka bir cihazdan giriş yapıldı."},
        {"nothing listens", NOWHERE, [] {}, ClientSession::CONNECT_FAILED},
        {"link lost before the answer", LEADER, [this] { net_b.cut(b.last_peer); },
         ClientSession::CONNECTION_LOST},
        {"no answer at all", LEADER,
         [this] {
             // HANDOFF_TIMEOUT is in seconds and the clock in milliseconds, hence the factor of
             // 1000. The jump alone covers the whole wait, and the pump that follows gives the
             // loop frames in which to notice it.
             clock.advance_ms(static_cast<int64_t>(ClientSession::HANDOFF_TIMEOUT * 1000));
         },
         ClientSession::CONNECT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one session, so the previous reason must go before the new one is
        // compared. Logging in again through in_world() also shows that a failed handoff leaves
        // the session usable.
        disconnects.clear();
        ASSERT_NO_FATAL_FAILURE(in_world());
        // The failure counter runs on across cases, from 0 to 1 in the first and from 4 to 5 in
        // the fifth, so each case checks the difference.
        const uint64_t failed_before = session->handoffs_failed();
        a.say(me_on_a, rpc::ReceiveHandoff{c.address, TICKET});
        pump();
        c.then();
        pump();
        EXPECT_EQ(disconnects, std::vector<std::string>{c.reason});
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(entries, 0);
        EXPECT_FALSE(session->handing_off());
        EXPECT_FALSE(session->is_online());
        EXPECT_TRUE(layer.is_offline());
        EXPECT_EQ(session->handoffs_failed(), failed_before + 1);
    }
    // In several cases the second server was reached and then refused or lost the session. Such
    // handoffs are not counted as followed.
    EXPECT_EQ(session->handoffs_followed(), 0u);
}

TEST_F(ClientHandoffTest, AMalformedOrUntimelyHandoffIsDroppedAndCounted) {
    // The port cases sit just outside the range, at 0 and 65536. The long address has
    // HANDOFF_TEXT_MAX - 4 letters plus the five characters of ":7002", one over the limit, as is
    // the long ticket. The two other bad tickets contain a space and a line break.
    const std::vector<rpc::ReceiveHandoff> bad = {
        {"", TICKET},
        {LEADER, ""},
        {"127.0.0.1", TICKET},         // no port
        {"127.0.0.1:0", TICKET},
        {"127.0.0.1:65536", TICKET},
        {"127.0.0.1:70a", TICKET},
        {":7002", TICKET},
        {"127.0.0.1:7002:7003", TICKET},
        {"user@127.0.0.1:7002", TICKET},
        {"127.0.0.1:7002 ", TICKET},
        {"ws://", TICKET},
        {"ws://127.0.0.1:99999/", TICKET},
        {"http://127.0.0.1:7002", TICKET},
        {LEADER, "iki parça"},
        {LEADER, "satır\nsonu"},
        {std::string(ClientSession::HANDOFF_TEXT_MAX - 4, 'a') + ":7002", TICKET},
        {LEADER, std::string(ClientSession::HANDOFF_TEXT_MAX + 1, 'x')},
    };
    ASSERT_NO_FATAL_FAILURE(in_world());
    // All are queued before a single pump. The drop count can match the list's size only if no bad
    // message closes the connection or stops those behind it.
    for (const rpc::ReceiveHandoff& h : bad) a.say(me_on_a, h);
    pump();
    EXPECT_EQ(session->handoffs_dropped(), bad.size());
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(dials.size() == 1u) << "only the first login was dialled";
    EXPECT_TRUE(session->is_online());
    EXPECT_TRUE(session->login_data.has_value());
    EXPECT_TRUE(a.left.empty());
    EXPECT_TRUE(disconnects.empty());

    // Usable forms: an ENet host and port, ws:// and wss:// URLs.
    for (const char* good : {"127.0.0.1:7002", "oyun-2.example:7777", "ws://127.0.0.1:8080", "wss://[::1]:8443/oyun"})
        EXPECT_TRUE(ClientSession::usable_handoff_address(good)) << good;

    // Outside the world (the lobby) nothing is followed, and during a handoff no second one.
    session->close();
    ASSERT_FALSE(session->connect_and_auth("127.0.0.1", 7001, "ayse", "gizli-123", false));
    pump();
    const PeerId lobby = a.last_peer;
    a.say(lobby, rpc::AuthResult{true, "", "Ayşe", {}});
    a.say(lobby, rpc::ReceiveHandoff{LEADER, TICKET});
    pump();
    EXPECT_EQ(session->handoffs_dropped(), bad.size() + 1);
    EXPECT_TRUE(session->is_online());
    // Admission on the same connection is the only thing that changes between the two identical
    // handoffs: the one before it is dropped, this one is followed.
    a.admit(lobby, "Ayşe", {0, 1, -60});
    a.say(lobby, rpc::ReceiveHandoff{LEADER, TICKET});
    pump();
    ASSERT_EQ(started, 1);
    // Sent before the ticket is answered, so the session is still between worlds. The drop count
    // rises by one more and the handoff under way carries on.
    b.say(b.last_peer, rpc::ReceiveHandoff{"127.0.0.1:7001", "baska"});
    pump();
    EXPECT_EQ(session->handoffs_dropped(), bad.size() + 2);
    EXPECT_EQ(b.tickets.size(), 1u);
    EXPECT_TRUE(session->handing_off());
}

// Over real sockets: the first server speaks WebSocket, the leader's ENet, and the address's
// scheme alone makes the session switch transports.
TEST(ClientHandoffSockets, FromAWebSocketServerToAnEnetServerOnLoopback) {
    SystemClock clock;
    FrameLoop loop(clock);
    test::ScriptedServer a(loop), b(loop);
    std::error_code error;
    WsServerOptions ws;
    // Port 0 lets the system pick a free port, so the test can't clash with one in use. The real
    // ports are read back after listening and built into the addresses below.
    ws.port = 0;
    ws.bind_address = "127.0.0.1";
    a.listen(make_ws_server(loop, ws, error));
    ASSERT_FALSE(error) << error.message();
    EnetServerOptions enet;
    enet.port = 0;
    enet.bind_address = "127.0.0.1";
    b.listen(make_enet_server(loop, enet, error));
    ASSERT_FALSE(error) << error.message();
    const std::string a_url = "ws://127.0.0.1:" + std::to_string(ws_local_port(a.layer.transport()));
    const std::string b_address = "127.0.0.1:" + std::to_string(enet_local_port(b.layer.transport()));

    MultiplayerLayer layer(loop);
    ClientSession session(loop, layer);
    std::vector<std::string> disconnects;
    int entries = 0;
    ConnectionSet events;
    events += session.disconnected.connect([&](const std::string& r) { disconnects.push_back(r); });
    events += session.login_succeeded.connect([&] { ++entries; });

    ASSERT_FALSE(session.connect_and_auth(a_url, 0, "ayse", "gizli-123", false));
    ASSERT_TRUE(test::pump_until(loop, [&] { return !a.auths.empty(); }));
    a.say(a.last_peer, rpc::AuthResult{true, "", "Ayşe", {}});
    a.admit(a.last_peer, "Ayşe", {0, 1, -60});
    ASSERT_TRUE(test::pump_until(loop, [&] { return entries == 1; }));

    a.say(a.last_peer, rpc::ReceiveHandoff{b_address, TICKET});
    ASSERT_TRUE(test::pump_until(loop, [&] { return !b.tickets.empty(); }));
    EXPECT_EQ(b.calls.front(), rpc::index_of<rpc::RequestTicketEntry>);
    EXPECT_EQ(layer.transport().label().find("ENet"), 0u) << layer.transport().label();
    b.say(b.last_peer, rpc::AuthResult{true, "", "Ayşe", {}});
    b.admit(b.last_peer, "Ayşe", {0, 1, -60}, {"Veli", "Ayşe"});
    ASSERT_TRUE(test::pump_until(loop, [&] { return entries == 2; }));
    // The old server learns of the departure only through its socket, possibly after the new entry
    // is complete, so this has to be waited for. The extra 0.2 seconds then give a late
    // disconnected event time to show up.
    EXPECT_TRUE(test::pump_until(loop, [&] { return a.left.size() == 1; }));
    test::pump_for(loop, 0.2);
    EXPECT_TRUE(disconnects.empty());
    EXPECT_EQ(session.handoffs_followed(), 1u);
    events.clear();
    session.close();
}

}  // namespace
}  // namespace talvor
