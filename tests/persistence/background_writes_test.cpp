// The local store's synced writes on their own thread: saves reach the disk in their order, a
// failed save comes back as marks and lines on the database's thread, and the backup waits for a
// save that got through.
#include <gtest/gtest.h>

#include <algorithm>

#include "store_fixture.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_text;
using test::write_text;

class BackgroundWritesTest : public ::testing::Test {
protected:
    std::unique_ptr<AccountDatabase> load_db() {
        auto db = std::make_unique<AccountDatabase>(clock, dir, log.sink());
        // The load comes before the switch to background writes; from then on save_local() queues
        // its work for the writer thread.
        db->load_local();
        db->set_background_writes(true);
        return db;
    }
    // Text that does not parse gives a discarded value instead of an exception.
    json file_json(const fs::path& p) { return json::parse(read_text(p), nullptr, false); }

    // Declared before dir, which is built from its path.
    test::TempDir tmp{"db_bg"};
    fs::path dir = tmp.path() / "server_data";
    ManualClock clock;  // 2026-01-01
    test::CapturedLog log;
};

TEST_F(BackgroundWritesTest, SavesReachTheDiskInOrderAndTheNewestStands) {
    auto db = load_db();
    db->create_account("ali", "sifre123");
    const int64_t id = db->create_character("ali", "Bir", 0, 0, 0);
    for (int i = 0; i < 50; ++i) {
        db->save_character_state(id, Vec3f{static_cast<float>(i), 0.0f, 1.0f}, 0.5);
        EXPECT_TRUE(db->save_local());
        EXPECT_FALSE(db->is_dirty());  // handed over: the marks are cleared at once
    }
    // Waits for the queue to drain; reading the files before this would race with the writer
    // thread.
    db->finish_writes();
    EXPECT_EQ(file_json(dir / "characters" / (std::to_string(id) + ".json")), db->character_record(id));
    EXPECT_EQ(file_json(dir / "accounts" / "ali.json"), db->account_record("ali"));
    EXPECT_EQ(file_json(dir / "meta.json")["next_char_id"], id + 1);
    EXPECT_TRUE(fs::exists(dir / "backups" / "2026-01-01"));
    EXPECT_TRUE(log.error.empty());
    // Fifty saves on one day of the manual clock yield one backup, not fifty.
    EXPECT_EQ(std::count(log.info.begin(), log.info.end(), "[DB] Günlük yedek alındı: " + (dir / "backups" / "2026-01-01").string()), 1);
}

TEST_F(BackgroundWritesTest, AFailedSaveComesBackAsMarksAndLinesUntilOneGetsThrough) {
    auto db = load_db();
    db->create_account("ali", "sifre123");
    const int64_t id = db->create_character("ali", "Bir", 0, 0, 0);
    const fs::path chr = dir / "characters";
    fs::remove_all(chr);
    // A plain file where the folder belongs makes the character writes fail.
    write_text(chr, "not a folder");

    EXPECT_TRUE(db->save_local());  // queued; the failure is not known yet
    db->finish_writes();
    ASSERT_FALSE(log.error.empty());
    EXPECT_EQ(log.error.back(), "[DB] Bazı kayıtlar yazılamadı; bir sonraki kayıtta tekrar denenecek");
    // save_local() cleared the marks when it queued; the failed save restores them, for account,
    // character and counter alike, so the next save carries everything again.
    EXPECT_TRUE(db->dirty_accounts().count("ali"));
    EXPECT_TRUE(db->dirty_characters().count(std::to_string(id)));
    EXPECT_TRUE(db->meta_dirty());
    EXPECT_FALSE(fs::exists(dir / "backups" / "2026-01-01"));

    // With the file gone, the next save has to create the folder itself, as nothing here does.
    fs::remove(chr);
    log.clear();
    EXPECT_TRUE(db->save_local());
    db->finish_writes();
    EXPECT_TRUE(log.error.empty());
    EXPECT_FALSE(db->is_dirty());
    EXPECT_EQ(file_json(chr / (std::to_string(id) + ".json")), db->character_record(id));
    EXPECT_TRUE(fs::exists(dir / "backups" / "2026-01-01"));
}

TEST_F(BackgroundWritesTest, ClosingTheDatabaseFinishesWhatWasQueued) {
    int64_t id = 0;
    {
        // The inner scope destroys db without finish_writes(), while the save may still be queued,
        // so the destructor has to complete it.
        auto db = load_db();
        db->create_account("veli", "sifre123");
        id = db->create_character("veli", "Iki", 0, 0, 0);
        db->save_character_state(id, Vec3f{7.0f, 0.0f, 7.0f}, 1.0);
        db->save_local();
    }
    // A fresh instance reads from disk alone, so the values cannot come from the first one's
    // memory.
    AccountDatabase reopened(clock, dir, log.sink());
    reopened.load_local();
    EXPECT_EQ(reopened.character_record(id)["x"], 7.0);
    EXPECT_FALSE(reopened.account_record("veli").empty());
}

}  // namespace
}  // namespace talvor
