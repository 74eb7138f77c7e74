/*
 * Runs AccountDatabase against a real temporary directory and checks both the files it leaves and
 * the exact log lines it writes. Tests share one fixture: a manual clock decides which day a
 * backup belongs to, a captured log collects the messages, and stores are opened one after another
 * on the same directory to imitate restarts. The usual path is load, change records, save, then
 * compare the files with the records in memory or with a second store. Failures are produced by
 * placing damaged files or obstacles on disk between those steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <unistd.h>

#include "store_fixture.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_text;
using test::write_text;

// Zero padding makes the names sort in date order, which the pruning test relies on: 1 gives
// "2025-12-01".
std::string fmt_day(int day) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2025-12-%02d", day);
    return buf;
}

// All stores opened through the fixture use the same clock and log, so a second store sees the
// same day and appends to the same lines. Tests therefore clear the log before the step whose
// messages they compare.
class LocalStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<AccountDatabase> open_db() {
        return std::make_unique<AccountDatabase>(clock, dir, log.sink());
    }
    std::unique_ptr<AccountDatabase> load_db() {
        auto db = open_db();
        db->load_local();
        return db;
    }
    // Sorted because directory iteration has no fixed order. A missing folder gives an empty list,
    // so an empty result alone does not prove that the folder exists.
    std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Unparsable text gives a discarded value instead of throwing, so a damaged file shows up as a
    // failed comparison.
    json file_json(const fs::path& p) { return json::parse(read_text(p), nullptr, false); }
    void next_day() { clock.advance_s(86400); }

    test::TempDir tmp{"db"};
    // Built from tmp, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path dir = tmp.path() / "server_data";
    ManualClock clock;  // 2026-01-01
    test::CapturedLog log;
};

TEST_F(LocalStoreTest, FirstStartThenSaveAndReload) {
    auto db = load_db();
    EXPECT_TRUE(fs::is_directory(dir / "accounts"));
    EXPECT_TRUE(fs::is_directory(dir / "characters"));
    EXPECT_EQ(log.info, std::vector<std::string>{"[DB] 0 hesap, 0 karakter yüklendi (" + dir.string() + ")"});
    EXPECT_TRUE(log.error.empty());
    EXPECT_FALSE(db->is_dirty());

    db->create_account("Ali", "sifre123");
    // The account was created as "Ali" but is addressed as "ali"; the lower-case key also becomes
    // the file name checked below.
    int64_t id = db->create_character("ali", "Şahin", 1, 2, 0);
    db->save_character_state(id, Vec3f{4.5f, 1.0f, -2.0f}, 0.5);
    log.clear();
    ASSERT_TRUE(db->save_local());
    EXPECT_FALSE(db->is_dirty());
    EXPECT_TRUE(log.error.empty());
    // The first save of a day also takes that day's backup, and this is the only line a clean save
    // logs.
    EXPECT_EQ(log.info, std::vector<std::string>{"[DB] Günlük yedek alındı: " + (dir / "backups" / "2026-01-01").string()});

    EXPECT_EQ(names_in(dir / "accounts"), std::vector<std::string>{"ali.json"});
    EXPECT_EQ(names_in(dir / "characters"), std::vector<std::string>{"1.json"});
    EXPECT_EQ(file_json(dir / "meta.json"), (json{{"version", 2}, {"next_char_id", 2}}));
    // Compares the raw text as well, which pins the key order and tab indentation that the parsed
    // comparison above cannot see.
    EXPECT_EQ(read_text(dir / "meta.json"), "{\n\t\"next_char_id\": 2,\n\t\"version\": 2\n}");
    EXPECT_EQ(file_json(dir / "accounts" / "ali.json"), db->account_record("ali"));
    EXPECT_EQ(file_json(dir / "characters" / "1.json"), db->character_record(1));
    fs::path day = dir / "backups" / "2026-01-01";
    EXPECT_EQ(names_in(day), (std::vector<std::string>{"accounts", "characters", "meta.json"}));
    // The backup holds the record just saved, so the copy is made after the record files are
    // written.
    EXPECT_EQ(read_text(day / "characters" / "1.json"), read_text(dir / "characters" / "1.json"));

    log.clear();
    auto again = load_db();
    EXPECT_EQ(log.info, std::vector<std::string>{"[DB] 1 hesap, 1 karakter yüklendi (" + dir.string() + ")"});
    EXPECT_FALSE(again->is_dirty());
    EXPECT_EQ(again->to_json(), db->to_json());
    EXPECT_TRUE(again->verify_password("ALI", "sifre123"));
    // Compares the two stores with each other and not with a fixed answer: whatever the rule for
    // capital Ş is, a reload must not change it.
    EXPECT_TRUE(again->is_name_taken("ŞAHIN") == db->is_name_taken("ŞAHIN"));
    // Id 1 is taken, and the counter read back from meta.json continues with 2.
    EXPECT_EQ(again->create_character("ali", "Kartal", 0, 0, 0), 2);
}

// The single file of the earlier version, as it wrote it: numbers as reals, tab indentation.
const char* LEGACY = "{\n\t\"version\": 1.0,\n\t\"next_char_id\": 4.0,\n\t\"accounts\": {\n"
                     "\t\t\"ali\": {\"username\": \"Ali\", \"pw\": {\"salt\": \"73616c74\", \"hash\": "
                     "\"c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a\", \"iter\": 4096.0},"
                     " \"created\": \"2025-06-01T10:00:00\", \"last_login\": \"\", \"characters\": [1.0, 3.0]},\n"
                     "\t\t\"veli\": {\"username\": \"veli\", \"pw\": {}, \"created\": \"2025-06-02T10:00:00\","
                     " \"last_login\": \"\", \"characters\": []}\n\t},\n\t\"characters\": {\n"
                     "\t\t\"1\": {\"id\": 1.0, \"name\": \"Bir\", \"account\": \"ali\", \"race\": 0.0, \"class\": 1.0,"
                     " \"gender\": 0.0, \"level\": 1.0, \"xp\": 0.0, \"x\": 1.5, \"y\": 0.0, \"z\": 2.0, \"rot\": 0.0,"
                     " \"created\": \"2025-06-01T10:01:00\", \"last_seen\": \"\"},\n"
                     "\t\t\"3\": {\"id\": 3.0, \"name\": \"Üç\", \"account\": \"ali\", \"race\": 1.0, \"class\": 2.0,"
                     " \"gender\": 1.0, \"level\": 1.0, \"xp\": 0.0, \"x\": 0.0, \"y\": 0.0, \"z\": 0.0, \"rot\": 0.0,"
                     " \"created\": \"2025-06-01T10:02:00\", \"last_seen\": \"\"}\n\t}\n}\n";

// Migration splits the single file into one file per record, then renames it with the suffix
// .tasindi. The second load must find the new layout and report an ordinary load.
TEST_F(LocalStoreTest, LegacyFileIsMigratedOnce) {
    write_text(dir / "game.json", LEGACY);
    auto db = load_db();
    EXPECT_TRUE(log.error.empty());
    // The order matters: the backup line comes from the save inside the migration, and success is
    // reported only after it.
    EXPECT_EQ(log.info, (std::vector<std::string>{
                            "[DB] Günlük yedek alındı: " + (dir / "backups" / "2026-01-01").string(),
                            "[DB] Eski game.json yeni yapıya taşındı: 2 hesap, 2 karakter",
                        }));
    EXPECT_FALSE(fs::exists(dir / "game.json"));
    EXPECT_EQ(read_text(dir / "game.json.tasindi"), LEGACY);
    EXPECT_EQ(names_in(dir / "accounts"), (std::vector<std::string>{"ali.json", "veli.json"}));
    EXPECT_EQ(names_in(dir / "characters"), (std::vector<std::string>{"1.json", "3.json"}));
    EXPECT_EQ(file_json(dir / "meta.json")["next_char_id"], 4);
    json three = file_json(dir / "characters" / "3.json");
    // dump() compares text on purpose. As JSON values 3 and 3.0 are equal, so only the text shows
    // that the legacy reals became integers.
    EXPECT_EQ(three["id"].dump(), "3");
    EXPECT_EQ(three["class"].dump(), "2");
    EXPECT_EQ(file_json(dir / "accounts" / "ali.json")["characters"].dump(), "[1,3]");
    EXPECT_EQ(names_in(dir / "backups" / "2026-01-01" / "characters"), (std::vector<std::string>{"1.json", "3.json"}));
    EXPECT_FALSE(db->is_dirty());
    // The legacy record stores its count as 4096.0, so this also shows that a password survives
    // the move with a count written as a real.
    EXPECT_TRUE(db->verify_password("ali", "password"));

    log.clear();
    auto again = load_db();
    EXPECT_EQ(log.info, std::vector<std::string>{"[DB] 2 hesap, 2 karakter yüklendi (" + dir.string() + ")"});
    EXPECT_EQ(again->to_json(), db->to_json());
}

// The presence of meta.json alone decides that the new layout is in use. Even with no records
// beside it, the old file is neither read nor renamed.
TEST_F(LocalStoreTest, LegacyFileIsIgnoredOnceAMetaFileExists) {
    write_text(dir / "game.json", LEGACY);
    write_text(dir / "meta.json", "{\"version\": 2, \"next_char_id\": 1}");
    auto db = load_db();
    EXPECT_EQ(db->account_count(), 0);
    EXPECT_EQ(read_text(dir / "game.json"), LEGACY);
    EXPECT_FALSE(fs::exists(dir / "accounts" / "ali.json"));
    EXPECT_EQ(log.info, std::vector<std::string>{"[DB] 0 hesap, 0 karakter yüklendi (" + dir.string() + ")"});
}

TEST_F(LocalStoreTest, DamagedLegacyFileStaysAndIsTriedAgain) {
    // This is valid JSON, but it has only an empty accounts object, without the characters and
    // next_char_id that a legacy document carries.
    write_text(dir / "game.json", "{\"accounts\": {}}");
    auto db = load_db();
    EXPECT_EQ(log.error, std::vector<std::string>{"[DB] Eski kayıt dosyası bozuk, taşınamadı: " +
                                                  (dir / "game.json").string()});
    EXPECT_TRUE(log.info.empty());
    EXPECT_EQ(db->account_count(), 0);
    // A failed migration leaves nothing to save and writes no meta file, so the old file is still
    // there for the next start to look at.
    EXPECT_FALSE(db->is_dirty());
    EXPECT_TRUE(fs::exists(dir / "game.json"));
    EXPECT_FALSE(fs::exists(dir / "meta.json"));

    // The first character made afterwards writes a meta file; from then on the legacy file is left alone.
    db->create_account("ali", "sifre123");
    db->create_character("ali", "Bir", 0, 0, 0);
    ASSERT_TRUE(db->save_local());
    log.clear();
    auto again = load_db();
    EXPECT_TRUE(log.error.empty());
    EXPECT_EQ(again->account_count(), 1);
}

// Mixes readable records with each kind of file the loader passes over. Some are reported and some
// are silent: the folder, the .tmp file, the .txt file and the JSON array produce no error line,
// while null, broken text and an incomplete character do.
TEST_F(LocalStoreTest, DamagedAndForeignFilesAreSkipped) {
    fs::path acc = dir / "accounts", chr = dir / "characters";
    write_text(acc / "ali.json", R"({"username": "Ali", "characters": [1]})");
    write_text(acc / "Veli.json", R"({"username": "Veli", "characters": []})");
    write_text(acc / "bozuk.json", "{\"username\": ");
    write_text(acc / "bos.json", "null");
    write_text(acc / "liste.json", "[1, 2]");
    write_text(acc / "ali.json.tmp", "{\"username\": \"yarım");
    write_text(acc / "notlar.txt", "{}");
    fs::create_directories(acc / "klasor.json");
    write_text(chr / "1.json", R"({"id": 1, "name": "Bir", "account": "ali"})");
    write_text(chr / "2.json", "");
    // Parses, but has no name, so it is reported and not loaded. Its file name still counts: the
    // highest number seen is 5, which makes the next id 6 even though meta.json is unreadable too.
    write_text(chr / "5.json", R"({"id": 5, "account": "ali"})");
    write_text(dir / "meta.json", "{bozuk");

    auto db = load_db();
    // Errors arrive in directory order, which is not fixed, so a sorted copy is compared.
    std::vector<std::string> errors = log.error;
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "[DB] Bozuk kayıt dosyası atlandı: " + (acc / "bos.json").string(),
                          "[DB] Bozuk kayıt dosyası atlandı: " + (acc / "bozuk.json").string(),
                          "[DB] Bozuk kayıt dosyası atlandı: " + (chr / "2.json").string(),
                          "[DB] Bozuk kayıt dosyası atlandı: " + (chr / "5.json").string(),
                          "[DB] Bozuk kayıt dosyası atlandı: " + (dir / "meta.json").string(),
                      }));
    EXPECT_EQ(log.info, std::vector<std::string>{"[DB] 2 hesap, 1 karakter yüklendi (" + dir.string() + ")"});
    EXPECT_TRUE(db->has_account("ali"));
    EXPECT_FALSE(db->has_account("veli")) << "a key with capitals is not reached by a login";
    EXPECT_FALSE(db->account_record("Veli").empty());
    EXPECT_FALSE(db->has_account("bozuk"));
    // Ids of files that could not be read are not handed out again.
    EXPECT_EQ(db->next_char_id(), 6);

    // The damaged account's name is free again; its file is replaced at the next save, and the
    // leftover temporary file is replaced by the next write of its record.
    db->create_account("bozuk", "sifre123");
    // Marks ali as changed, so the save writes its record through ali.json.tmp and the rename
    // takes the stale leftover away.
    db->touch_login("ali");
    log.clear();
    ASSERT_TRUE(db->save_local());
    EXPECT_TRUE(log.error.empty());
    EXPECT_EQ(file_json(acc / "bozuk.json"), db->account_record("bozuk"));
    EXPECT_FALSE(fs::exists(acc / "ali.json.tmp"));
    // A save touches only the records it knows as changed; a skipped file keeps its text, so it
    // can still be repaired by hand.
    EXPECT_EQ(read_text(chr / "5.json"), R"({"id": 5, "account": "ali"})");
    // The backup takes the .json files, unloaded ones included, but neither notlar.txt nor the
    // folder klasor.json. Veli.json comes first because capitals sort before lower-case letters.
    EXPECT_EQ(names_in(dir / "backups" / "2026-01-01" / "accounts"),
              (std::vector<std::string>{"Veli.json", "ali.json", "bos.json", "bozuk.json", "liste.json"}));
}

// Loading has two halves, reading the files into memory and decoding them. Doing them separately
// must give the same database and the same log line as load_local.
TEST_F(LocalStoreTest, TheFilesDecodeFromMemoryAsTheyLoadFromDisk) {
    write_text(dir / "accounts" / "ali.json", R"({"username": "Ali", "characters": [3]})");
    write_text(dir / "accounts" / "notlar.txt", "{}");
    write_text(dir / "characters" / "3.json", R"({"id": 3, "name": "Üç", "account": "ali"})");
    write_text(dir / "meta.json", R"({"version": 2, "next_char_id": 4})");
    auto disk = load_db();

    auto memory = open_db();
    const AccountDatabase::RecordFiles files = memory->read_record_files();
    // The .txt file is already left out while reading, so the decoder never sees it.
    ASSERT_EQ(files.accounts.size(), 1u);
    EXPECT_EQ(files.accounts[0].name, "ali.json");
    EXPECT_EQ(files.meta.text, read_text(dir / "meta.json"));
    memory->load_record_files(files);
    EXPECT_EQ(memory->to_json(), disk->to_json());
    // Entry 0 was logged by the disk store and entry 1 by the memory store.
    EXPECT_EQ(log.info[0], log.info[1]);

    // A file that is there but could not be read is damage; its id is still never handed out.
    AccountDatabase::RecordFiles damaged;
    // The last field says whether the file was there: true with no text means it could not be
    // read, and that is reported.
    damaged.characters.push_back({"8.json", std::nullopt, true});
    damaged.characters.push_back({"9.json", std::nullopt, false});  // gone since the listing: silent
    log.clear();
    memory->load_record_files(damaged);
    EXPECT_EQ(log.error, std::vector<std::string>{"[DB] Bozuk kayıt dosyası atlandı: " + (dir / "characters" / "8.json").string()});
    // Even the vanished 9.json counts towards the highest id, so the next one is 10.
    EXPECT_EQ(memory->next_char_id(), 10);
    // The store held character 3 before this call; loading replaces the contents instead of adding
    // to them.
    EXPECT_EQ(memory->total_characters(), 0);
}

// Marks of changed and deleted records may be dropped only when the whole save succeeds. Each
// obstacle makes the write of 1.json fail, then the test checks that all marks remain, that no
// backup was taken, and that a retry after clearing the obstacle writes everything, including what
// the failed save had already written.
TEST_F(LocalStoreTest, FailedWriteKeepsEveryMarkUntilAFullSave) {
    // One way to make a write fail. place and remove both receive the characters folder, and
    // remove must undo place far enough for the next save to succeed.
    struct Obstacle {
        const char* what;
        std::function<void(const fs::path& chr)> place;
        std::function<void(const fs::path& chr)> remove;
        std::string line;  // the per-file line; empty when only the summary is written
    };
    const std::string directory_error = "Is a directory";
    const Obstacle obstacles[] = {
        {"temporary file cannot be opened", [](const fs::path& c) { fs::create_directories(c / "1.json.tmp"); },
         [](const fs::path& c) { fs::remove_all(c / "1.json.tmp"); }, "Is a directory"},
        {"rename onto a folder fails",
         [](const fs::path& c) {
             // The temporary file can be written here, but a file cannot be renamed onto a folder.
             // This failure has no line of its own, hence the empty text in this row.
             fs::remove(c / "1.json");
             fs::create_directories(c / "1.json" / "x");
         },
         [](const fs::path& c) { fs::remove_all(c / "1.json"); }, ""},
        {"characters folder is a file",
         [](const fs::path& c) {
             // With a plain file in place of the folder, opening any path below it fails.
             fs::remove_all(c);
             write_text(c, "not a folder");
         },
         [](const fs::path& c) { fs::remove(c); }, "Not a directory"},
        // Permissions do not stop root, so this row only runs for other users.
        {"characters folder is read-only",
         [](const fs::path& c) { fs::permissions(c, fs::perms::owner_read | fs::perms::owner_exec); },
         [](const fs::path& c) { fs::permissions(c, fs::perms::owner_all); }, "Permission denied"},
    };
    for (const Obstacle& o : obstacles) {
        SCOPED_TRACE(o.what);
        if (std::string(o.what).find("read-only") != std::string::npos && ::geteuid() == 0) continue;
        // Each row starts from an empty directory and the first day, so folders and marks of the
        // row before cannot hide a failure.
        fs::remove_all(dir);
        clock = ManualClock();
        auto db = load_db();
        db->create_account("ali", "sifre123");
        db->create_account("veli", "sifre123");
        int64_t id = db->create_character("ali", "Bir", 0, 0, 0);
        ASSERT_TRUE(db->save_local());

        // Moves to a day without a backup, so the failing save would be the one to take it.
        next_day();
        db->touch_login("ali");
        db->touch_login("veli");
        db->save_character_state(id, Vec3f{9.0f, 0.0f, 9.0f}, 1.0);
        // Created and deleted again to leave a deletion mark. It uses up id 2, which is why
        // meta.json must say 3 at the end.
        int64_t doomed = db->create_character("veli", "Gidici", 0, 0, 0);
        ASSERT_TRUE(db->delete_character("veli", doomed));
        // Copies of the marks before the failing save, to compare with afterwards.
        auto accounts = db->dirty_accounts();
        auto characters = db->dirty_characters();
        auto deleted = db->deleted_characters();

        fs::path chr = dir / "characters";
        o.place(chr);
        log.clear();
        EXPECT_FALSE(db->save_local());
        std::vector<std::string> expected;
        // Only 1.json gets a line with its path; the pending deletion adds none, and the summary
        // always comes last.
        if (!o.line.empty()) expected.push_back("[DB] Yazılamadı (" + (chr / "1.json").string() + "): " + o.line);
        expected.push_back("[DB] Bazı kayıtlar yazılamadı; bir sonraki kayıtta tekrar denenecek");
        EXPECT_EQ(log.error, expected);
        EXPECT_EQ(db->dirty_accounts(), accounts);
        EXPECT_EQ(db->dirty_characters(), characters);
        EXPECT_EQ(db->deleted_characters(), deleted);
        EXPECT_TRUE(db->meta_dirty());
        // A backup now would hold a half-saved state and would then stand as the copy for the
        // whole day.
        EXPECT_FALSE(fs::exists(dir / "backups" / "2026-01-02"));
        // The accounts were written by the failed save; the retry must write them again.
        EXPECT_EQ(file_json(dir / "accounts" / "veli.json"), db->account_record("veli"));
        // Removed so that its return proves the retry wrote it: if the failed save had dropped
        // veli's mark, the file would stay missing.
        fs::remove(dir / "accounts" / "veli.json");

        o.remove(chr);
        log.clear();
        EXPECT_TRUE(db->save_local());
        EXPECT_TRUE(log.error.empty());
        EXPECT_FALSE(db->is_dirty());
        EXPECT_EQ(file_json(dir / "accounts" / "veli.json"), db->account_record("veli"));
        EXPECT_EQ(file_json(chr / "1.json"), db->character_record(id));
        EXPECT_EQ(file_json(dir / "meta.json")["next_char_id"], 3);
        EXPECT_TRUE(fs::exists(dir / "backups" / "2026-01-02"));
    }
}

// Covers a character deleted before it ever had a file and one deleted after being saved. The
// first leaves no file but still uses up id 1, so the second gets 2 and the counter stands at 3.
TEST_F(LocalStoreTest, DeletedCharactersLoseTheirFiles) {
    auto db = load_db();
    db->create_account("ali", "sifre123");
    int64_t brief = db->create_character("ali", "Kisa", 0, 0, 0);
    ASSERT_TRUE(db->delete_character("ali", brief));
    int64_t kept = db->create_character("ali", "Uzun", 0, 0, 0);
    ASSERT_TRUE(db->save_local());
    EXPECT_EQ(names_in(dir / "characters"), std::vector<std::string>{std::to_string(kept) + ".json"});
    EXPECT_EQ(file_json(dir / "meta.json")["next_char_id"], 3);

    next_day();
    ASSERT_TRUE(db->delete_character("ali", kept));
    ASSERT_TRUE(db->save_local());
    EXPECT_TRUE(names_in(dir / "characters").empty());
    // The earlier day's backup is a separate copy, so a deletion in the live folder must not reach
    // it; only the new day's copy lacks the character.
    EXPECT_TRUE(fs::exists(dir / "backups" / "2026-01-01" / "characters" / "2.json"));
    EXPECT_TRUE(names_in(dir / "backups" / "2026-01-02" / "characters").empty());
    EXPECT_EQ(file_json(dir / "accounts" / "ali.json")["characters"], json::array());
}

// Thirteen dated folders plus "eski" fill the limit of 14. The first save adds a fifteenth, so the
// lowest name, 2025-12-01, goes; the next day's save removes 2025-12-02 in the same way.
TEST_F(LocalStoreTest, OneBackupPerDayAndTheNewestFourteenKept) {
    fs::path backups = dir / "backups";
    for (int d = 1; d <= 13; ++d) fs::create_directories(backups / fmt_day(d));
    fs::create_directories(backups / "eski");  // not a date: sorts after every date, counts like one
    auto db = load_db();

    db->create_account("ali", "sifre123");
    ASSERT_TRUE(db->save_local());
    std::string first = read_text(dir / "accounts" / "ali.json");
    db->touch_login("ali");
    // Still the same date, so the second save rewrites the account but leaves the day's backup
    // with the first text.
    clock.advance_s(3600);
    ASSERT_TRUE(db->save_local());
    EXPECT_NE(read_text(dir / "accounts" / "ali.json"), first);
    EXPECT_EQ(read_text(backups / "2026-01-01" / "accounts" / "ali.json"), first);
    EXPECT_FALSE(fs::exists(backups / fmt_day(1)));
    EXPECT_TRUE(fs::exists(backups / fmt_day(2)));
    EXPECT_EQ(names_in(backups).size(), 14u);

    next_day();
    db->touch_login("ali");
    ASSERT_TRUE(db->save_local());
    EXPECT_FALSE(fs::exists(backups / fmt_day(2)));
    EXPECT_TRUE(fs::exists(backups / "2026-01-02"));
    EXPECT_TRUE(fs::exists(backups / "eski"));
    EXPECT_EQ(names_in(backups).size(), 14u);

    // A restart on a day that already has its folder copies nothing and prunes nothing.
    fs::create_directories(backups / "2000-01-01");
    auto again = load_db();
    clock.advance_s(60);
    again->touch_login("ali");
    log.clear();
    ASSERT_TRUE(again->save_local());
    EXPECT_TRUE(log.info.empty());
    EXPECT_TRUE(fs::exists(backups / "2000-01-01"));
    EXPECT_NE(read_text(backups / "2026-01-02" / "accounts" / "ali.json"), read_text(dir / "accounts" / "ali.json"));
}

}  // namespace
}  // namespace talvor

namespace talvor {
namespace {

// Without a sink argument the store logs to the standard streams. One damaged file gives one line
// of each kind, which shows that they do not mix and that each ends in a newline.
TEST_F(LocalStoreTest, StandardLogWritesInfoToStdoutAndErrorsToStderr) {
    write_text(dir / "characters" / "1.json", "{");
    AccountDatabase db(clock, dir);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    db.load_local();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[DB] 0 hesap, 0 karakter yüklendi (" + dir.string() + ")\n");
    EXPECT_EQ(err, "[DB] Bozuk kayıt dosyası atlandı: " + (dir / "characters" / "1.json").string() + "\n");
}

// Account keys become file names; a key from a hand-edited document must not write elsewhere.
TEST_F(LocalStoreTest, KeysThatAreNotPlainFileNamesAreNotWritten) {
    // The keys come in through a legacy document, because migration writes every account it finds
    // there. As a path, accounts/../../kacak.json would land beside server_data, which is the
    // place checked below.
    write_text(dir / "game.json", R"({"next_char_id": 1, "characters": {}, "accounts": {
        "../../kacak": {"username": "x"}, "..": {"username": "y"}, "a/b": {"username": "z"}, "ali": {"username": "Ali"}}})");
    auto db = load_db();
    // One line for each of the three refused keys. They do not stop the migration: ali is written
    // and the old file is renamed.
    EXPECT_EQ(log.error.size(), 3u);
    for (const std::string& line : log.error) EXPECT_NE(line.find("geçersiz dosya adı"), std::string::npos) << line;
    EXPECT_EQ(names_in(dir / "accounts"), std::vector<std::string>{"ali.json"});
    EXPECT_FALSE(fs::exists(tmp.path() / "kacak.json"));
    EXPECT_FALSE(fs::exists(dir / "accounts" / "a"));
    EXPECT_TRUE(fs::exists(dir / "game.json.tasindi"));
    // Refused keys leave no mark behind, so later saves do not try and report them again.
    EXPECT_FALSE(db->is_dirty());
}

}  // namespace
}  // namespace talvor
