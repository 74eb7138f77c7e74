// Start-up from the cloud record store: the three outcomes of the download, saves going to the
// store instead of the disk, and the heartbeat.
#include <gtest/gtest.h>

#include "server/cloud_store.h"
#include "server_harness.h"
#include "support/pump.h"
#include "support/record_service_process.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

class GameServerCloud : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.ok()); }

    GameServer::Options options() const {
        GameServer::Options o;
        o.cloud_url = service.url();
        o.cloud_token = service.token();
        return o;
    }
    bool wait(ServerHarness& h, const std::function<bool()>& pred) { return test::pump_until(h.loop, pred); }
    bool has_line(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test::RecordServiceProcess service;
};

TEST_F(GameServerCloud, EmptyStoreStartsEmptyAndChangesGoToTheStore) {
    ServerHarness h({}, options());
    ASSERT_TRUE(wait(h, [&] { return h.server->db_ready(); }));
    EXPECT_TRUE(h.logged("[DB] Bulutta kayıt yok, boş başlanıyor"));

    Client& c = h.enter("bulutlu", "Bulutlu");
    ASSERT_TRUE(wait(h, [&] { return service.state().value("documents_stored", 0) >= 1; }));
    // Nothing is written to the local folder while the cloud holds the database.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "accounts"));

    // The first heartbeat comes 60 s after start (1.5 s of frames so far), with the number of
    // players in the world.
    h.advance(58.0);
    EXPECT_FALSE(h.server->store->beat_in_flight());
    h.advance(1.0);
    EXPECT_TRUE(h.server->store->beat_in_flight());
    ASSERT_TRUE(wait(h, [&] { return service.state().value("heartbeats", 0) >= 1; }));
    EXPECT_EQ(service.state().value("last_players", -1), 1);
    EXPECT_TRUE(h.server->players().contains(c.id()));
    EXPECT_FALSE(h.server->db->is_dirty());
}

TEST_F(GameServerCloud, StoredDocumentIsLoadedAndLoginsWork) {
    std::string document;
    {
        ServerHarness first({}, options());
        ASSERT_TRUE(wait(first, [&] { return first.server->db_ready(); }));
        first.enter("geri_gelen", "Gelen");
        document = first.server->db->to_json();
    }
    ASSERT_EQ(service.call("PUT", "/db", document).status, 200);
    ServerHarness h({}, options());
    ASSERT_TRUE(wait(h, [&] { return h.server->db_ready(); }));
    EXPECT_TRUE(h.logged("[DB] Buluttan 1 hesap, 1 karakter yüklendi"));
    Client& c = h.login("geri_gelen", "sifre123", false);
    auto r = c.last<rpc::AuthResult>();
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.character_list.size(), 1u);
    EXPECT_EQ(r.character_list[0].name, "Gelen");
}

// With the document assembled on the store's thread, what the service holds after a stored
// document is loaded, played on and saved is the very text of the whole database.
TEST_F(GameServerCloud, DocumentAssembledOffTheGameThreadIsTheWholeDatabase) {
    {
        ServerHarness first({}, options());
        ASSERT_TRUE(wait(first, [&] { return first.server->db_ready(); }));
        first.enter("ilk", "Ilk");
        first.enter("ikinci", "Ikinci");
        ASSERT_TRUE(wait(first, [&] { return first.server->all_saved(); }));
    }
    GameServer::Options o = options();
    o.background_writes = true;
    ServerHarness h({}, o);
    ASSERT_TRUE(wait(h, [&] { return h.server->db_ready(); }));
    Client& c = h.enter("ucuncu", "Ucuncu");
    h.server->place_for_test(c.id(), Vec3f{5.5f, 0.0f, -3.25f}, 0.75);
    const int64_t gone = h.server->db->list_characters("ilk").at(0).id;
    ASSERT_TRUE(h.server->db->delete_character("ilk", gone));
    h.advance(60.0);  // an autosave with the player's position, the deletion and the counter
    ASSERT_TRUE(wait(h, [&] { return h.server->all_saved(); }));
    EXPECT_FALSE(h.server->db->is_dirty());
    EXPECT_EQ(service.state()["document"], h.server->db->to_json());
    EXPECT_EQ(h.server->db->character_record(gone), nlohmann::json::object());
    EXPECT_DOUBLE_EQ(h.server->db->character_record(h.player(c).char_id)["rot"], 0.75);
}

TEST_F(GameServerCloud, DamagedDocumentClosesLoginsAndIsNeverOverwritten) {
    ASSERT_EQ(service.call("PUT", "/db", "{\"accounts\": [bozuk").status, 200);
    const int stored = service.state().value("documents_stored", 0);
    // Read on the game thread, and on the store's thread as the real server does.
    for (bool background : {false, true}) {
        SCOPED_TRACE(background);
        ASSERT_TRUE(service.control({{"clear_log", true}}));
        GameServer::Options o = options();
        o.background_writes = background;
        ServerHarness h({}, o);
        ASSERT_TRUE(wait(h, [&] { return !service.requests("GET", "/db").empty() && !h.errors.empty(); }));
        EXPECT_TRUE(has_line(h.errors, "[DB] Buluttaki kayıt bozuk; üzerine yazmamak için girişler kapalı"));
        EXPECT_FALSE(h.server->db_ready());

        Client& c = h.login("herhangi");
        EXPECT_EQ(c.last<rpc::AuthResult>().message, "Sunucu hazırlanıyor, birkaç saniye sonra tekrar deneyin.");
        h.advance(60.0);  // an autosave
        h.server.reset();  // and the save at shutdown
        test::pump_for(h.loop, 0.2);
        EXPECT_EQ(service.state().value("documents_stored", 0), stored);
    }
}

}  // namespace
}  // namespace talvor
