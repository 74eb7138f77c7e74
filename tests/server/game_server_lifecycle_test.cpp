// Connection lifecycle: idle drops, kicks, leaving the world and persistence.
#include <gtest/gtest.h>

#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

// Runs a whole server in-process through the test harness and checks when it lets go of a
// connection and what stays behind. Server time moves when a test calls advance, so limits are
// tested to the millisecond, and pump delivers what was sent before results are read. Clients
// record the calls they receive, which shows who is told about a leave and in what order. Storage
// is checked by opening a second database on the same folder, so only what reached the disk
// counts.
bool any_line_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Two ways to remain pending: one client never sends anything, the other fails a login. Both are
// still there at 20.000 s and both are gone at 20.001 s, so a failed login neither ends the wait
// nor starts it again.
TEST(GameServerLifecycle, UnauthenticatedConnectionsCloseSilentlyAfterTwentySeconds) {
    ServerHarness h;
    Client& idle = h.connect();
    Client& failed = h.connect();
    EXPECT_TRUE(h.logged("[Sunucu] Bağlantı: " + std::to_string(idle.id())));
    h.send(failed, rpc::RequestAuth{"kimseyok", "sifre123", GameConstants::PROTOCOL_VERSION, false});
    h.pump();
    EXPECT_FALSE(failed.last<rpc::AuthResult>().ok);
    EXPECT_TRUE(h.server->pending().contains(failed.id()));  // a failure keeps the connection pending

    h.advance(20.0);  // not more than 20 s yet
    h.pump();
    EXPECT_TRUE(h.server->pending().contains(idle.id()));
    EXPECT_FALSE(idle.closed);

    // Counted after the connection and login lines and just before the limit passes, so a line
    // written for the closing itself would change the size.
    const size_t lines_before = h.info.size();
    h.advance(0.001);
    h.pump();
    EXPECT_TRUE(h.server->pending().empty());
    EXPECT_TRUE(idle.closed);
    EXPECT_TRUE(failed.closed);
    // Neither client gets a reason, unlike the lobby kick below, which sends LoginRejected before
    // closing.
    EXPECT_EQ(idle.count<rpc::LoginRejected>(), 0u);
    EXPECT_EQ(failed.count<rpc::LoginRejected>(), 0u);
    EXPECT_EQ(h.info.size(), lines_before);  // no log line of its own
}

// A kick has two steps: the session is removed and the reason is sent at once, while the
// connection closes half a second later. The client in the world is just as silent and shows that
// the limit applies to the lobby alone.
TEST(GameServerLifecycle, IdleLobbyIsKickedAndClosedHalfASecondLater) {
    ServerHarness h;
    Client& lobby = h.login("bekleyen");
    Client& world = h.enter("gezen", "Gezgin");
    // The lobby session's last request was its login; the world player's was its entry.
    h.advance(599.0);
    h.pump();
    EXPECT_TRUE(h.server->sessions().contains(lobby.id()));

    // 599.0 + 1.001 puts the login at least 600.001 s back, past a limit of 600 s whatever time
    // the other client's entry added.
    h.advance(1.001);
    h.pump();
    EXPECT_FALSE(h.server->sessions().contains(lobby.id()));
    ASSERT_EQ(lobby.count<rpc::LoginRejected>(), 1u);
    EXPECT_EQ(lobby.last<rpc::LoginRejected>().reason, "Karakter seçim ekranında uzun süre işlem yapılmadı.");
    EXPECT_TRUE(h.logged("[Sunucu] Atıldı (" + std::to_string(lobby.id()) +
                         "): Karakter seçim ekranında uzun süre işlem yapılmadı."));
    EXPECT_FALSE(lobby.closed);

    // 0.4 s after the kick the connection is still open; the next 0.1 s makes the 0.5 s at which
    // it closes.
    h.advance(0.4);
    h.pump();
    EXPECT_FALSE(lobby.closed);
    h.advance(0.1);
    h.pump();
    EXPECT_TRUE(lobby.closed);

    // A player in the world is never dropped for silence.
    h.advance(3600.0);
    h.pump();
    EXPECT_TRUE(h.server->players().contains(world.id()));
    EXPECT_FALSE(world.closed);
}

// The three clients separate the audiences. All share a layer, but only b is of a's race and sees
// it, so b must hear everything and c only the two population counts.
TEST(GameServerLifecycle, LeavingTheWorldSavesAndTellsViewersLayerEveryoneAndTheRace) {
    ServerHarness h;
    Client& a = h.enter("ayse", "Ayse", 0);
    Client& b = h.enter("berk", "Berk", 0);
    Client& c = h.enter("cem", "Cem", 1);
    auto& pa = h.player(a);
    // A tick: b sees a at their race's spawn point; c, at its own, does not.
    h.advance(1.0);
    ASSERT_TRUE(h.player(b).visible.contains_id(a.id()));
    ASSERT_FALSE(h.player(c).visible.contains_id(a.id()));
    h.send(a, rpc::SubmitState{Vec3f{pa.pos().x + 3.0f, pa.pos().y, pa.pos().z}, 1.25});
    h.pump();
    // Copied now because pa refers to the server's own player entry, which is gone once the
    // connection is cut.
    const Vec3f left_at = pa.pos();
    const int64_t char_id = pa.char_id;
    const int layer = pa.layer;
    ASSERT_EQ(h.player(b).layer, layer);

    const PeerId a_id = a.id();
    // Drops the calls from entering, so the exact lists below hold only what the leave caused.
    b.clear();
    c.clear();
    h.net.cut(a_id);
    h.pump();

    EXPECT_FALSE(h.server->players().contains(a_id));
    EXPECT_FALSE(h.server->sessions().contains(a_id));
    // The comparison fixes the order as well as the set: layer population, despawn, online count,
    // then the chat line for the race.
    EXPECT_EQ(b.names, (std::vector<std::string>{"receive_layer", "despawn_player", "receive_online_count",
                                                 "receive_chat"}));
    EXPECT_EQ(b.last<rpc::DespawnPlayer>().id, a_id);
    EXPECT_EQ(b.last<rpc::ReceiveLayer>().population, 2);
    EXPECT_EQ(b.last<rpc::ReceiveOnlineCount>().count, 2);
    EXPECT_EQ(b.system_lines(), (std::vector<std::string>{"Ayse oyundan ayrıldı."}));
    EXPECT_FALSE(h.player(b).visible.contains_id(a_id));
    EXPECT_EQ(c.names, (std::vector<std::string>{"receive_layer", "receive_online_count"}));
    EXPECT_TRUE(h.logged("[Sunucu] Ayse ayrıldı (2 çevrimiçi)"));

    // Stored on disk at once: a fresh database on the same folder has the position.
    AccountDatabase reread(h.clock, h.dir, {[](const std::string&) {}, [](const std::string&) {}});
    // Records are read from the folder here; the running server's memory plays no part.
    reread.load_local();
    auto rec = reread.character_record(char_id);
    EXPECT_FLOAT_EQ(rec.value("x", 0.0f), left_at.x);
    EXPECT_DOUBLE_EQ(rec.value("rot", 0.0), 1.25);

    // The last ones out: nobody left to tell, the layer entry vanishes.
    h.net.cut(b.id());
    // Both cuts are handled by the one pump, and the line for Cem must already count Berk as gone.
    h.net.cut(c.id());
    h.pump();
    EXPECT_TRUE(h.server->players().empty());
    EXPECT_TRUE(h.server->layer_counts().empty());
    EXPECT_TRUE(h.logged("[Sunucu] Cem ayrıldı (0 çevrimiçi)"));
}

// Covers two ways to the disk without a leave: the timed save, counted from the server's start and
// not from the last change, and the save made when the server object is destroyed.
TEST(GameServerLifecycle, AutosaveEverySixtySecondsAndSaveOnDestruction) {
    ServerHarness h;  // 1.0 s of frames so far
    Client& a = h.enter("kayit", "Kayitci");  // 0.5 s more
    auto& p = h.player(a);
    const int64_t char_id = p.char_id;
    h.send(a, rpc::SubmitState{Vec3f{p.pos().x + 2.0f, p.pos().y, p.pos().z}, 0.5});
    h.pump();
    const float moved_x = p.pos().x;

    // Opens the folder anew at each call, so a position that is only in the server's memory does
    // not show up.
    auto stored_x = [&] {
        AccountDatabase reread(h.clock, h.dir, {[](const std::string&) {}, [](const std::string&) {}});
        reread.load_local();
        return reread.character_record(char_id).value("x", 0.0f);
    };
    h.advance(58.0);  // 59.5 s of frames
    EXPECT_NE(stored_x(), moved_x);
    h.advance(1.0);  // 60.5 s: the autosave
    EXPECT_FLOAT_EQ(stored_x(), moved_x);
    EXPECT_FALSE(h.server->db->is_dirty());

    h.send(a, rpc::SubmitState{Vec3f{moved_x + 2.0f, p.pos().y, p.pos().z}, 0.5});
    h.pump();
    // Taken before the reset, since p refers into the server. The harness, its clock and its
    // folder outlive the server, so stored_x still works afterwards.
    const float last_x = p.pos().x;
    h.server.reset();
    EXPECT_FLOAT_EQ(stored_x(), last_x);
}

// The same data folder after a restart: the account logs in again and finds its character
// where it left the world.
TEST(GameServerLifecycle, RestartOnTheSameFolderKeepsAccountsAndPositions) {
    // Declared outside the inner block so that the folder outlives the first harness and the
    // second one finds the same files.
    const test::TempDir dir("restart");
    Vec3f left_at;
    {
        ServerHarness h(dir.path());
        Client& a = h.enter("donen", "Donen");
        auto& p = h.player(a);
        h.advance(1.0);
        // The step is sqrt(25 + 4) = 5.39 m on the ground, which the movement budget allows. All
        // three coordinates change, so a lost one would show.
        h.send(a, rpc::SubmitState{Vec3f{p.pos().x + 5.0f, p.pos().y + 1.0f, p.pos().z - 2.0f}, 2.0});
        h.pump();
        left_at = p.pos();
        h.net.cut(a.id());
        h.pump();
    }
    ServerHarness h(dir.path());
    // Capitals on purpose: the login must find the account stored as "donen". The false asks for a
    // login, not a registration.
    Client& a = h.login("DONEN", "sifre123", false);
    auto auth = a.last<rpc::AuthResult>();
    ASSERT_TRUE(auth.ok);
    EXPECT_EQ(auth.account, "donen");
    ASSERT_EQ(auth.character_list.size(), 1u);
    h.send(a, rpc::RequestEnterWorld{auth.character_list[0].id});
    h.pump();
    auto accepted = a.last<rpc::LoginAccepted>();
    EXPECT_EQ(accepted.pos, left_at);
    EXPECT_DOUBLE_EQ(accepted.rot_y, 2.0);
}

// With a cloud store configured but not yet loaded, each attempt is refused with the same message.
// Seven in a row are more than the failures that lead to a kick elsewhere, so had they been
// counted, a LoginRejected would appear.
TEST(GameServerLifecycle, CloudStoreNotReadyRefusesLoginsWithoutCountingThem) {
    GameServer::Options options;
    options.cloud_url = "http://127.0.0.1:9/";
    options.cloud_token = "belirteç";
    ServerHarness h({}, options);
    EXPECT_FALSE(h.server->db_ready());
    Client& a = h.connect();
    for (int i = 0; i < 7; ++i) {
        h.send(a, rpc::RequestAuth{"bulutcu", "sifre123", GameConstants::PROTOCOL_VERSION, true});
        h.pump();
    }
    auto results = a.all<rpc::AuthResult>();
    ASSERT_EQ(results.size(), 7u);
    for (const auto& r : results) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Sunucu hazırlanıyor, birkaç saniye sonra tekrar deneyin.");
    }
    EXPECT_EQ(a.count<rpc::LoginRejected>(), 0u);
    EXPECT_FALSE(any_line_starts_with(h.info, "[Sunucu] Atıldı"));
}

}  // namespace
}  // namespace talvor
