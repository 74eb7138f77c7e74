// The client session, against a scripted server layer on the in-memory network: what it
// sends, what it stores before raising each event, and when it closes.
#include <gtest/gtest.h>

#include "core/client_session.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "shared/remote_calls.h"
#include "shared/snapshot_codec.h"

namespace talvor {
namespace {

// One ClientSession and a bare MultiplayerLayer acting as the server share a loop and an in-memory
// network. The server's receiver decodes what arrives, notes each call's index and keeps logins
// and party requests whole, but never answers by itself. A test calls connect(), plays the
// server's part with say(), and lets pump() run the frames in which both sides react. say()
// addresses the peer id that connect() stored, so connect() has to come first. Refusals and lost
// links gather in failures and disconnects for the whole test.
class ClientSessionTest : public ::testing::Test {
protected:
    ClientSessionTest() : loop(clock), net(loop), server(loop), client_layer(loop), client(loop, client_layer) {
        server.install(net.make_server());
        server.set_receiver([this](PeerId from, int, std::span<const uint8_t> f) {
            return rpc::dispatch(f, from, true, [&](PeerId, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       // if constexpr is needed because the generic lambda is compiled for each
                       // call type, and pushing another type into auths would not compile. T has
                       // const and the reference stripped, without which the comparison would
                       // never match.
                       if constexpr (std::is_same_v<T, rpc::RequestAuth>) auths.push_back(call);
                       if constexpr (std::is_same_v<T, rpc::RequestParty>) parties.push_back(call);
                       // Calls are noted in order of arrival, the login included, so a test that
                       // compares this list whole clears it after connecting.
                       received.push_back(rpc::index_of<T>);
                   }) == rpc::DecodeError::none;
        });
        events += client.login_failed.connect([this](const std::string& r) { failures.push_back(r); });
        events += client.disconnected.connect([this](const std::string& r) { disconnects.push_back(r); });
    }
    void pump(int frames = 2) {
        for (int i = 0; i < frames; ++i) {
            clock.advance_ms(16);
            loop.step(0.016);
        }
    }
    void connect(bool register_ = false) {
        // Takes a ready-made transport, so no address is parsed. The result is an error when true,
        // and the login itself goes out only while the frames below run.
        ASSERT_FALSE(client.connect_and_auth_with(net.make_client(), "Ayşe", "gizli-123", register_));
        pump();
        ASSERT_TRUE(client.is_online());
        // Read once the connection stands. Each new connect() replaces it, so say() follows the
        // latest connection made through this helper.
        id = client_layer.unique_id();
    }
    template <class Call>
    void say(const Call& c) {
        ASSERT_TRUE(rpc::send(server, id, c));
    }

    // The loop is built before everything that takes it, and client after its layer. events comes
    // after client and is therefore destroyed before it, so the listeners are detached while the
    // session still exists.
    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer server;
    MultiplayerLayer client_layer;
    ClientSession client;
    PeerId id = 0;
    ConnectionSet events;
    std::vector<rpc::RequestAuth> auths;
    std::vector<rpc::RequestParty> parties;
    std::vector<uint8_t> received;
    std::vector<std::string> failures, disconnects;
};

TEST_F(ClientSessionTest, SendsTheLoginOnceWhenTheConnectionStands) {
    connect(true);
    // Extra frames after connect() has already pumped: a login repeated on every frame would show
    // up here as a second entry.
    pump();
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].username, "Ayşe");
    EXPECT_EQ(auths[0].password, "gizli-123");
    EXPECT_EQ(auths[0].protocol, 4);
    EXPECT_TRUE(auths[0].register_);

    // A second attempt closes the first; the events stay connected once, so one login each.
    ASSERT_FALSE(client.connect_and_auth_with(net.make_client(), "Ayşe", "x", false));
    // Replaces the attempt with password "x" before any frame has run, so that one never sends its
    // login. The total goes from one to two, with "y" as the second, and the server is left with a
    // single peer.
    ASSERT_FALSE(client.connect_and_auth_with(net.make_client(), "Ayşe", "y", false));
    pump(3);
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_EQ(auths[1].password, "y");
    EXPECT_FALSE(auths[1].register_);
    EXPECT_EQ(server.peers().size(), 1u);
}

TEST_F(ClientSessionTest, SendOperationsDoNothingOfflineAndSendTheirCallOnline) {
    client.enter_world(1);
    client.send_chat("merhaba");
    client.create_character("Kara", 0, 1, 0);
    client.delete_character(1, "Kara");
    client.send_state({1, 2, 3}, 0.5);
    client.send_party("leave");
    pump();
    EXPECT_TRUE(received.empty());
    // Checks the sending side as well: an empty received list alone would not tell whether frames
    // had left and got lost.
    EXPECT_EQ(client_layer.stats().frames_sent, 0u);

    connect();
    pump();
    received.clear();
    client.create_character("Kara", 0, 1, 0);
    client.delete_character(1, "Kara");
    client.enter_world(1);
    client.send_state({1, 2, 3}, 0.5);
    client.send_chat("merhaba");
    client.send_party("leave");
    client.send_party("invite", "Kara");
    pump();
    const std::vector<uint8_t> expected{
        rpc::index_of<rpc::RequestCreateCharacter>, rpc::index_of<rpc::RequestDeleteCharacter>,
        rpc::index_of<rpc::RequestEnterWorld>,      rpc::index_of<rpc::SubmitState>,
        rpc::index_of<rpc::SubmitChat>,             rpc::index_of<rpc::RequestParty>,
        rpc::index_of<rpc::RequestParty>};
    EXPECT_EQ(received, expected);
    ASSERT_EQ(parties.size(), 2u);
    // A party action given without a target still sends the field, as an empty string.
    EXPECT_EQ(parties[0].target, "");
    EXPECT_EQ(parties[1].target, "Kara");
}

TEST_F(ClientSessionTest, FieldsAreStoredBeforeEachEvent) {
    connect();
    const std::vector<CharacterSummary> list{{3, "Kara", 0, 1, 0, 1}};
    std::string seen_account;
    size_t seen_count = 0;
    // The fields are read inside the event on purpose. Checked after the pump, they would look
    // right even if the session had stored them after raising it.
    events += client.auth_succeeded.connect([&](const std::string& account, const std::vector<CharacterSummary>& c) {
        seen_account = client.account_name;
        seen_count = client.characters.size();
        EXPECT_EQ(account, "Ayşe");
        EXPECT_EQ(c, list);
    });
    std::vector<std::string> entered;  // name and entry data as a listener finds them
    events += client.login_succeeded.connect([&] {
        ASSERT_TRUE(client.login_data.has_value());
        const ClientSession::LoginData& d = *client.login_data;
        // std::to_string writes floating-point values with six decimals and look in decimal, so a
        // rotation of 0.25 reads "0.250000" and a look of 0x110 reads "272" in the expected text.
        entered.push_back(client.local_name + " " + std::to_string(d.pos.x) + "," + std::to_string(d.pos.z) + " " +
                          std::to_string(d.rot) + " " + std::to_string(d.look));
    });
    std::string message;
    events += client.characters_changed.connect([&](const std::vector<CharacterSummary>& c, const std::string& m) {
        EXPECT_EQ(client.characters, c);
        message = m;
    });
    // The three messages are handled in order within one pump. The first listener therefore counts
    // one character, although the update behind it has emptied the list by the time the checks
    // run.
    say(rpc::AuthResult{true, "", "Ayşe", list});
    say(rpc::CharactersUpdated{{}, "Kara silindi."});
    say(rpc::LoginAccepted{"Kara", {1, 2, 3}, 0.25, 0x110});
    pump();
    EXPECT_EQ(seen_account, "Ayşe");
    EXPECT_EQ(seen_count, 1u);
    EXPECT_EQ(message, "Kara silindi.");
    EXPECT_TRUE(client.characters.empty());

    // A second entry replaces the entry data as a whole.
    say(rpc::LoginAccepted{"Ak", {4, 5, 6}, 1.0, 1});
    pump();
    EXPECT_EQ(entered, (std::vector<std::string>{"Kara 1.000000,3.000000 0.250000 272", "Ak 4.000000,6.000000 1.000000 1"}));

    // close() empties the entry data but keeps the account, the list and the name.
    client.close();
    EXPECT_FALSE(client.login_data.has_value());
    EXPECT_EQ(client.account_name, "Ayşe");
    EXPECT_EQ(client.local_name, "Ak");
    EXPECT_FALSE(client.is_online());
    client.close();  // offline: harmless
}

TEST_F(ClientSessionTest, RefusedLoginKeepsTheAccountAndClosesAtTheEndOfTheFrame) {
    connect();
    // Puts known values in place first. The refusal carries an empty account and list, so copying
    // them over would be visible.
    client.account_name = "önceki";
    client.characters = {{1, "Eski", 0, 0, 0, 1}};
    bool online_in_listener = false;
    // The session must still be online inside the event, because a listener may answer a refusal
    // with retry_auth() on the same connection. The close follows within the same frame, which is
    // why a single pumped frame is enough.
    events += client.login_failed.connect([&](const std::string&) { online_in_listener = client.is_online(); });
    say(rpc::AuthResult{false, "Şifre yanlış.", "", {}});
    pump(1);
    EXPECT_EQ(failures, std::vector<std::string>{"Şifre yanlış."});
    EXPECT_TRUE(online_in_listener);
    EXPECT_FALSE(client.is_online());
    EXPECT_TRUE(client_layer.is_offline());
    EXPECT_EQ(client.account_name, "önceki");
    EXPECT_EQ(client.characters.size(), 1u);
}

TEST_F(ClientSessionTest, RetryAfterARefusalAsksAgainOnTheSameConnectionAndOnlyThen) {
    connect(true);
    std::vector<bool> retried;
    // The retry is made from inside the event, before the close due at the end of the frame. It
    // asks to log in rather than register, as one would after hearing that the name is taken.
    Connection retry = client.login_failed.connect(
        [&](const std::string&) { retried.push_back(client.retry_auth("Ayşe", "gizli-123", false)); });
    say(rpc::AuthResult{false, "Bu kullanıcı adı alınmış.", "", {}});
    // More frames than the refusal needs, so that a close which was only postponed would still be
    // caught. The unchanged unique id then shows that the connection was kept, not replaced.
    pump(3);
    EXPECT_EQ(retried, std::vector<bool>{true});
    EXPECT_TRUE(client.is_online()) << "the refusal's close no longer applies";
    EXPECT_EQ(client_layer.unique_id(), id);
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_TRUE(auths[0].register_);
    EXPECT_FALSE(auths[1].register_);

    // A second refusal with no retry closes as before.
    retry.disconnect();
    say(rpc::AuthResult{false, "Kullanıcı adı ya da şifre hatalı.", "", {}});
    pump(1);
    EXPECT_FALSE(client.is_online());
    // Nothing to retry on: a lost link, or a session that was never refused.
    EXPECT_FALSE(client.retry_auth("Ayşe", "gizli-123", false));
    connect();
    // A new connection whose login is unanswered has no refusal to retry, and the refusal on the
    // earlier connection must not carry over to it.
    EXPECT_FALSE(client.retry_auth("Ayşe", "gizli-123", false));
    net.cut(id);
    // Attached after the cut to make sure that a lost link is not reported as a failed login.
    Connection on_loss = client.login_failed.connect([&](const std::string&) { ADD_FAILURE(); });
    pump();
    EXPECT_FALSE(client.retry_auth("Ayşe", "gizli-123", false));
    // The three logins are the registration, its retry and the second connect(). None of the
    // refused retries sent anything.
    EXPECT_EQ(auths.size(), 3u);
}

TEST_F(ClientSessionTest, KickRaisesDisconnectedAndANewConnectionFromTheListenerSurvives) {
    connect();
    // As the bots do after a refusal: connect again at once, inside the event.
    Connection again = client.disconnected.connect([&](const std::string&) {
        // The kick is raised while its connection still stands, so the new attempt on the next
        // line replaces a live link. The close that belongs to the kick must then not fall on the
        // new connection, as the checks after the pump confirm.
        EXPECT_TRUE(client.is_online());
        EXPECT_FALSE(client.connect_and_auth_with(net.make_client(), "Ayşe", "gizli-123", false));
    });
    say(rpc::LoginRejected{"Hesabınıza başka bir yerden giriş yapıldı."});
    pump(3);
    EXPECT_EQ(disconnects, std::vector<std::string>{"Hesabınıza başka bir yerden giriş yapıldı."});
    EXPECT_TRUE(client.is_online());
    EXPECT_EQ(auths.size(), 2u);
    EXPECT_NE(client_layer.unique_id(), id);
}

TEST_F(ClientSessionTest, LostAndFailedConnectionsRaiseTheirEvents) {
    connect();
    net.cut(id);
    pump();
    EXPECT_EQ(disconnects, std::vector<std::string>{"Sunucu bağlantısı koptu."});
    EXPECT_FALSE(client.is_online());
    EXPECT_TRUE(failures.empty());

    // With the server closed, the next attempt never gets a connection. That is reported through
    // login_failed, while disconnects keeps its one entry from the cut link: each kind of failure
    // raises its own event only.
    server.close();
    ASSERT_FALSE(client.connect_and_auth_with(net.make_client(), "Ayşe", "x", false));
    pump();
    EXPECT_EQ(failures, std::vector<std::string>{"Sunucuya bağlanılamadı."});
    EXPECT_TRUE(client_layer.is_offline());
    EXPECT_EQ(disconnects.size(), 1u);
}

TEST_F(ClientSessionTest, WorldCallsRaiseTheirEvents) {
    connect();
    std::vector<std::string> log;
    // Each event adds one line of text, so a single comparison covers which events came, in what
    // order and with which values.
    events += client.player_spawned.connect([&](int64_t pid, const std::string& n, Vec3f p, double r, int64_t look) {
        log.push_back("spawn " + std::to_string(pid) + " " + n + " " + std::to_string(p.x) + " " + std::to_string(look));
    });
    events += client.player_despawned.connect([&](int64_t pid) { log.push_back("despawn " + std::to_string(pid)); });
    events += client.position_corrected.connect([&](Vec3f p) { log.push_back("correct " + std::to_string(p.z)); });
    events += client.online_count_changed.connect([&](int64_t n) { log.push_back("online " + std::to_string(n)); });
    events += client.layer_changed.connect(
        [&](int64_t l, int64_t p) { log.push_back("layer " + std::to_string(l) + "/" + std::to_string(p)); });
    events += client.party_changed.connect([&](const std::string& leader, const std::vector<std::string>& m) {
        log.push_back("party '" + leader + "' " + std::to_string(m.size()));
    });
    events += client.party_invited.connect([&](const std::string& from) { log.push_back("invite " + from); });
    events += client.chat_received.connect(
        [&](const std::string& from, const std::string& text) { log.push_back("chat '" + from + "' " + text); });
    say(rpc::SpawnPlayer{42, "Kara", {1, 0, 0}, 0.0, 3});
    say(rpc::DespawnPlayer{42});
    say(rpc::CorrectPosition{{0, 0, 9}});
    say(rpc::ReceiveOnlineCount{5});
    say(rpc::ReceiveLayer{2, 17});
    // An empty leader with no members still raises the event. The quotes in the log make such
    // empty names visible, here and for the chat line without a sender.
    say(rpc::ReceiveParty{"", {}});
    say(rpc::ReceivePartyInvite{"Ak"});
    say(rpc::ReceiveChat{"", "Sunucu kapanıyor."});
    pump();
    const std::vector<std::string> expected{"spawn 42 Kara 1.000000 3", "despawn 42", "correct 9.000000", "online 5",
                                            "layer 2/17", "party '' 0", "invite Ak", "chat '' Sunucu kapanıyor."};
    EXPECT_EQ(log, expected);
}

TEST_F(ClientSessionTest, SnapshotsDecodeAndBadPayloadsGiveEmptyLists) {
    connect();
    std::vector<size_t> sizes;
    std::vector<int32_t> first_ids;
    // The three lists run in parallel, one position per player, so they must have equal lengths
    // even when a payload is rejected.
    events += client.snapshot_received.connect(
        [&](const std::vector<int32_t>& ids, const std::vector<Vec3f>& pos, const std::vector<float>& rot) {
            EXPECT_EQ(ids.size(), pos.size());
            EXPECT_EQ(ids.size(), rot.size());
            sizes.push_back(ids.size());
            if (!ids.empty()) first_ids.push_back(ids[0]);
        });
    std::vector<uint8_t> two(2 * SnapshotCodec::ENTRY_SIZE);
    // The second argument is the entry's place in the buffer, which was sized for exactly two. The
    // id 77 goes to place 0 and is the one expected first after decoding.
    ASSERT_TRUE(SnapshotCodec::write(two, 0, 77, SnapshotCodec::quantize({1, 2, 3}, 0.5)));
    ASSERT_TRUE(SnapshotCodec::write(two, 1, 78, SnapshotCodec::quantize({4, 5, 6}, 1.5)));
    say(rpc::ReceiveSnapshot{two});
    pump(1);
    // Twelve bytes do not decode to entries, yet the event is still raised, with empty lists. Each
    // payload gets its own frame, which gives the sizes 2, 0 and 0 below.
    say(rpc::ReceiveSnapshot{std::vector<uint8_t>(12)});
    pump(1);
    say(rpc::ReceiveSnapshot{{}});
    pump(1);
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 0, 0}));
    EXPECT_EQ(first_ids, std::vector<int32_t>{77});
}

TEST_F(ClientSessionTest, ClientCallsReachingAClientHaveNoEffect) {
    connect();
    std::vector<uint8_t> frame;
    // A call meant for the server, encoded by hand and sent down to the client as a plain frame.
    // The client's layer counts it as dropped, and the connection stays up.
    ASSERT_TRUE(rpc::encode(rpc::SubmitChat{"yanlış yön"}, frame));
    ASSERT_TRUE(server.send(id, CHANNEL_RELIABLE, Delivery::reliable, frame));
    pump();
    EXPECT_EQ(client_layer.dropped_frames(), 1u);
    EXPECT_TRUE(client.is_online());
}

TEST_F(ClientSessionTest, TwoSessionsInOneProcessAreIndependent) {
    MultiplayerLayer other_layer(loop);
    ClientSession other(loop, other_layer);
    std::vector<std::string> other_failures;
    events += other.login_failed.connect([&](const std::string& r) { other_failures.push_back(r); });
    MemoryNetwork empty(loop);  // no server there
    connect();
    // This session asks to register on a network without a server. It alone hears of the failure,
    // and the server on the other network still sees just the first session's login.
    ASSERT_FALSE(other.connect_and_auth_with(empty.make_client(), "Bot_1", "x", true));
    pump();
    EXPECT_EQ(other_failures, std::vector<std::string>{"Sunucuya bağlanılamadı."});
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(client.is_online());
    EXPECT_FALSE(other.is_online());
    EXPECT_EQ(auths.size(), 1u);
}

TEST_F(ClientSessionTest, BadAddressesReturnAnErrorAndChangeNothing) {
    int events_seen = 0;
    events += client.login_failed.connect([&](const std::string&) { ++events_seen; });
    // The first address has no host, and the ports 0 and 70000 are outside the valid range. The
    // error comes back from the call itself and no event is raised, so a caller isn't told twice.
    EXPECT_TRUE(client.connect_and_auth("ws://", 0, "a", "b", false));
    EXPECT_TRUE(client.connect_and_auth("127.0.0.1", 0, "a", "b", false));
    EXPECT_TRUE(client.connect_and_auth("127.0.0.1", 70000, "a", "b", false));
    pump();
    EXPECT_EQ(events_seen, 0);
    EXPECT_TRUE(client_layer.is_offline());
}

}  // namespace
}  // namespace talvor
