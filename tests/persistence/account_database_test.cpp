/*
 * Checks the rules AccountDatabase keeps for accounts and characters in memory. Records enter
 * through create_account() and create_character() or as a whole document through load_json(), and
 * are read back as JSON records, summaries and to_json() text. The tests also follow the marks of
 * unsaved changes: mark_clean() resets them between steps, so what is dirty afterwards comes from
 * the step under test. For created accounts and characters, lookups ignore case while the typed
 * spelling is kept for display.
 */
#include "server/account_database.h"

#include <gtest/gtest.h>

#include "engine/loop/clock.h"
#include "shared/game_data.h"

namespace talvor {
namespace {

using json = nlohmann::json;

class AccountDatabaseTest : public ::testing::Test {
protected:
    // Starts at 2026-01-01T00:00:00, moves only when a test advances it, and is declared before
    // db, which is constructed with it.
    ManualClock clock;
    // Never touches the disk here: only the in-memory operations are used.
    AccountDatabase db{clock, "/nonexistent/talvor_test", AccountDatabase::LogSink{}};
};

TEST_F(AccountDatabaseTest, AccountsAreKeyedCaseFree) {
    db.create_account("Ayse_42", "sifre123");
    EXPECT_TRUE(db.has_account("Ayse_42"));
    EXPECT_TRUE(db.has_account("AYSE_42"));
    EXPECT_TRUE(db.has_account("ayse_42"));
    EXPECT_FALSE(db.has_account("ayse_4"));
    EXPECT_EQ(db.display_username("ayse_42"), "Ayse_42");
    EXPECT_EQ(db.display_username("nobody"), "nobody");
    EXPECT_EQ(db.account_count(), 1);

    json rec = db.account_record("ayse_42");
    EXPECT_EQ(rec["username"], "Ayse_42");
    EXPECT_EQ(rec["created"], "2026-01-01T00:00:00");
    EXPECT_EQ(rec["last_login"], "");
    EXPECT_EQ(rec["characters"], json::array());
    EXPECT_EQ(db.dirty_accounts(), std::set<std::string>{"ayse_42"});

    EXPECT_TRUE(db.verify_password("AYSE_42", "sifre123"));
    EXPECT_FALSE(db.verify_password("ayse_42", "sifre124"));
    EXPECT_FALSE(db.verify_password("nobody", "sifre123"));

    db.mark_clean();
    // 3661 s is 1 h, 1 min and 1 s, hence 01:01:01 below.
    clock.advance_s(3661);
    db.touch_login("aYsE_42");
    EXPECT_EQ(db.account_record("ayse_42")["last_login"], "2026-01-01T01:01:01");
    EXPECT_TRUE(db.is_dirty());
    db.mark_clean();
    // A login for an unknown account must neither create it nor leave a mark.
    db.touch_login("nobody");
    EXPECT_FALSE(db.is_dirty());
    EXPECT_EQ(db.account_count(), 1);
}

TEST_F(AccountDatabaseTest, CreatedCharacterStartsAtSpawnAndMarksEverything) {
    db.create_account("Ali", "sifre123");
    db.mark_clean();
    int64_t id = db.create_character("ALI", "Kılıç", GameData::RACE_EJDERAN, 2, 1);
    EXPECT_EQ(id, 1);
    json c = db.character_record(id);
    Vec3f spawn = GameData::spawn_point(GameData::RACE_EJDERAN);
    EXPECT_EQ(c["id"], 1);
    EXPECT_EQ(c["name"], "Kılıç");
    EXPECT_EQ(c["account"], "ali");
    EXPECT_EQ(c["race"], 1);
    EXPECT_EQ(c["class"], 2);
    EXPECT_EQ(c["gender"], 1);
    EXPECT_EQ(c["level"], 1);
    EXPECT_EQ(c["xp"], 0);
    EXPECT_EQ(c["x"].get<double>(), static_cast<double>(spawn.x));
    EXPECT_EQ(c["y"].get<double>(), static_cast<double>(spawn.y));
    EXPECT_EQ(c["z"].get<double>(), static_cast<double>(spawn.z));
    // The value must be stored as 0.0; an integer 0 would pass the comparison in the next line but
    // change the written document.
    EXPECT_TRUE(c["rot"].is_number_float());
    EXPECT_EQ(c["rot"].get<double>(), 0.0);
    EXPECT_EQ(c["last_seen"], "");
    EXPECT_EQ(c["created"], "2026-01-01T00:00:00");

    EXPECT_EQ(db.dirty_characters(), std::set<std::string>{"1"});
    EXPECT_EQ(db.dirty_accounts(), std::set<std::string>{"ali"});
    // Creation moves the id counter, which belongs to the metadata, and adds the id to the
    // account's list; that is why all three kinds of mark are set.
    EXPECT_TRUE(db.meta_dirty());
    EXPECT_EQ(db.account_record("ali")["characters"], json::array({1}));
    // Case folding reaches past ASCII: KıLıÇ folds to kılıç, with Ç becoming ç and ı staying as it
    // is.
    EXPECT_TRUE(db.is_name_taken("KıLıÇ"));
    // "I" lower-cases to a dotted "i", so it is another name than "ı".
    EXPECT_FALSE(db.is_name_taken("KILIÇ"));
    EXPECT_EQ(db.list_characters("ali"),
              (std::vector<CharacterSummary>{{1, "Kılıç", GameData::RACE_EJDERAN, 2, 1, 1}}));

    db.mark_clean();
    clock.advance_s(10);
    db.save_character_state(id, Vec3f{1.5f, 2.25f, -3.0f}, 0.75);
    c = db.character_record(id);
    EXPECT_EQ(c["x"].get<double>(), 1.5);
    EXPECT_EQ(c["y"].get<double>(), 2.25);
    EXPECT_EQ(c["z"].get<double>(), -3.0);
    EXPECT_EQ(c["rot"].get<double>(), 0.75);
    EXPECT_EQ(c["last_seen"], "2026-01-01T00:00:10");
    EXPECT_EQ(db.dirty_characters(), std::set<std::string>{"1"});
    // Moving a character touches neither the account's list nor the id counter, so a state save
    // marks just the one record.
    EXPECT_TRUE(db.dirty_accounts().empty());
    EXPECT_FALSE(db.meta_dirty());

    db.mark_clean();
    db.save_character_state(99, Vec3f{}, 0.0);
    EXPECT_FALSE(db.is_dirty());
}

TEST_F(AccountDatabaseTest, ACharacterForAMissingAccountIsRefusedAndChangesNothing) {
    // 0 means refused; real ids start at 1. The name, the total and the counter must look as if
    // the call had not been made.
    EXPECT_EQ(db.create_character("kimse", "Yetim", 0, 0, 0), 0);
    EXPECT_FALSE(db.is_name_taken("Yetim"));
    EXPECT_EQ(db.total_characters(), 0);
    EXPECT_EQ(db.next_char_id(), 1);
    EXPECT_FALSE(db.is_dirty());
}

TEST_F(AccountDatabaseTest, IdsAreNeverReused) {
    db.create_account("ali", "sifre123");
    EXPECT_EQ(db.create_character("ali", "Bir", 0, 0, 0), 1);
    // Deleting frees the name, so Bir can be used again, but not the id: the counter stays at 2
    // and the next character gets 2.
    EXPECT_TRUE(db.delete_character("ali", 1));
    EXPECT_EQ(db.create_character("ali", "Bir", 0, 0, 0), 2);

    // A stored character above the stored counter raises it.
    ASSERT_TRUE(db.load_json(R"({"next_char_id": 1, "accounts": {},
        "characters": {"9": {"id": 9, "name": "Dokuz", "account": "x"}}})"));
    EXPECT_EQ(db.next_char_id(), 10);
    // The loaded character names account x, but the document holds no such account, and creation
    // needs one.
    db.create_account("x", "sifre123");
    EXPECT_EQ(db.create_character("x", "On", 0, 0, 0), 10);

    // A counter above every id is kept; a missing one starts from the ids.
    ASSERT_TRUE(db.load_json(R"({"next_char_id": 50, "accounts": {}, "characters": {}})"));
    EXPECT_EQ(db.next_char_id(), 50);
    ASSERT_TRUE(db.load_json(R"({"accounts": {}, "characters": {"3": {"id": 3, "name": "Uc", "account": "x"}}})"));
    EXPECT_EQ(db.next_char_id(), 4);
}

// Only a damaged or hostile store holds such counters; none may make an id wrap or go negative.
TEST_F(AccountDatabaseTest, UnusableCountersAreMendedOrRefuseCreation) {
    struct Case {
        const char* document;
        int64_t counter_after_load;
        int64_t next_id;  // 0: creation refused
    };
    // INT64_MAX as the counter means that no id is left, since the counter could not step past it.
    // 1e300 is held there, and so is the step after a stored id of INT64_MAX. INT64_MAX - 1 still
    // yields one last id. Negative counters give way to the ids present: -5 with no characters
    // becomes 1, and the lowest int64_t with character 4 becomes 5.
    const Case cases[] = {
        {R"({"next_char_id": 9223372036854775807, "accounts": {}, "characters": {}})", INT64_MAX, 0},
        {R"({"next_char_id": 1e300, "accounts": {}, "characters": {}})", INT64_MAX, 0},
        {R"({"next_char_id": 9223372036854775806, "accounts": {}, "characters": {}})", INT64_MAX - 1, INT64_MAX - 1},
        {R"({"next_char_id": 1, "accounts": {},
             "characters": {"a": {"id": 9223372036854775807, "name": "Son", "account": "x"}}})", INT64_MAX, 0},
        {R"({"next_char_id": -5, "accounts": {}, "characters": {}})", 1, 1},
        {R"({"next_char_id": -9223372036854775808, "accounts": {},
             "characters": {"4": {"id": 4, "name": "Dort", "account": "x"}}})", 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        ASSERT_TRUE(db.load_json(c.document));
        EXPECT_EQ(db.next_char_id(), c.counter_after_load);
        db.create_account("ali", "sifre123");
        const int64_t before = db.total_characters();
        EXPECT_EQ(db.create_character("ali", "Yeni", 0, 0, 0), c.next_id);
        EXPECT_EQ(db.total_characters(), before + (c.next_id != 0 ? 1 : 0));
        EXPECT_GE(db.next_char_id(), 1);
        // A refusal must not reserve the name, or it would stay blocked without a character.
        if (c.next_id == 0) {
            EXPECT_FALSE(db.is_name_taken("Yeni"));
        }
    }
}

TEST_F(AccountDatabaseTest, DeleteChecksOwnerAndFreesTheName) {
    db.create_account("ali", "sifre123");
    db.create_account("veli", "sifre123");
    int64_t a = db.create_character("ali", "Şahin", 0, 0, 0);
    int64_t b = db.create_character("ali", "Kartal", 0, 1, 0);
    db.mark_clean();

    EXPECT_FALSE(db.delete_character("veli", a));
    EXPECT_FALSE(db.delete_character("ali", 77));
    EXPECT_FALSE(db.is_dirty());
    EXPECT_TRUE(db.get_owned_character("veli", a).empty());
    EXPECT_EQ(db.get_owned_character("ALI", a)["name"], "Şahin");

    EXPECT_TRUE(db.delete_character("Ali", a));
    EXPECT_FALSE(db.is_name_taken("şahin"));
    EXPECT_TRUE(db.character_record(a).empty());
    EXPECT_EQ(db.account_record("ali")["characters"], json::array({b}));
    // The id is listed as deleted and not as dirty, so nothing asks for the removed record to be
    // written again. The account is marked because its list shrank; the counter is untouched.
    EXPECT_EQ(db.deleted_characters(), std::set<std::string>{std::to_string(a)});
    EXPECT_EQ(db.dirty_accounts(), std::set<std::string>{"ali"});
    EXPECT_TRUE(db.dirty_characters().empty());
    EXPECT_FALSE(db.meta_dirty());
    EXPECT_EQ(db.total_characters(), 1);

    // The name can be taken again at once, by anyone.
    int64_t c = db.create_character("veli", "ŞAHİN", 0, 0, 0);
    // ŞAHİN folds to şahin, its dotted İ to a plain i, while the record below keeps the typed
    // capitals.
    EXPECT_TRUE(db.is_name_taken("şahin"));
    EXPECT_EQ(db.get_owned_character("veli", c)["name"], "ŞAHİN");
}

TEST_F(AccountDatabaseTest, ListSkipsMissingRecordsButCountCounts) {
    // The account lists 3, 4 and 2, and 4 has no record. The count is the length of that list, 3;
    // the summaries skip 4 and keep the list's order, 3 before 2. The 3.0 matches the record with
    // id 3, whose absent fields read as 0.
    ASSERT_TRUE(db.load_json(R"({"next_char_id": 5, "accounts": {
        "ali": {"username": "Ali", "characters": [3.0, 4, 2]}},
      "characters": {
        "2": {"id": 2, "name": "Iki", "account": "ali", "race": 1, "class": 3, "gender": 1, "level": 1},
        "3": {"id": 3, "name": "Uc", "account": "ali"}}})"));
    EXPECT_EQ(db.character_count("ali"), 3);
    EXPECT_EQ(db.list_characters("ALI"), (std::vector<CharacterSummary>{{3, "Uc", 0, 0, 0, 0}, {2, "Iki", 1, 3, 1, 1}}));
    EXPECT_EQ(db.character_count("nobody"), 0);
    EXPECT_TRUE(db.list_characters("nobody").empty());
}

TEST_F(AccountDatabaseTest, DocumentRoundTrip) {
    db.create_account("Ali", "sifre123");
    db.create_account("veli", "sifre456");
    int64_t a = db.create_character("ali", "Şahin", 1, 2, 1);
    db.create_character("veli", "Kartal", 0, 3, 0);
    db.save_character_state(a, Vec3f{12.5f, 0.0f, -7.25f}, -1.5);
    db.touch_login("ali");
    std::string text = db.to_json();

    json doc = json::parse(text);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["next_char_id"], 3);
    EXPECT_NE(text.find("\n\t\"accounts\": {\n\t\t\""), std::string::npos) << "one tab per level";

    ManualClock other_clock;
    AccountDatabase copy(other_clock, "/nonexistent/talvor_test", AccountDatabase::LogSink{});
    // Must be gone after load_json(), which replaces the contents instead of merging.
    copy.create_account("stale", "sifre123");
    ASSERT_TRUE(copy.load_json(text));
    EXPECT_FALSE(copy.is_dirty());
    EXPECT_FALSE(copy.has_account("stale"));
    EXPECT_EQ(copy.next_char_id(), 3);
    EXPECT_EQ(copy.account_record("ali"), db.account_record("ali"));
    EXPECT_EQ(copy.account_record("veli"), db.account_record("veli"));
    EXPECT_EQ(copy.character_record(1), db.character_record(1));
    EXPECT_EQ(copy.character_record(2), db.character_record(2));
    EXPECT_TRUE(copy.character_record(1)["id"].is_number_integer());
    EXPECT_TRUE(copy.character_record(1)["x"].is_number_float());
    EXPECT_TRUE(copy.verify_password("ALI", "sifre123"));
    EXPECT_TRUE(copy.is_name_taken("şahin"));
    EXPECT_EQ(copy.list_characters("veli"), db.list_characters("veli"));
    // Writing the loaded copy gives the same text, so repeated load and save cycles do not drift.
    EXPECT_EQ(copy.to_json(), text);
    // Writing the document leaves the database as it was.
    EXPECT_EQ(db.to_json(), text);
    EXPECT_EQ(db.account_count(), 2);
}

TEST_F(AccountDatabaseTest, RefusedDocumentsLeaveEverythingAsItWas) {
    db.create_account("ali", "sifre123");
    db.create_character("ali", "Bir", 0, 0, 0);
    std::string before = db.to_json();
    const char* refused[] = {
        "[]",
        "null",
        "",
        "{\"accounts\": {}, \"characters\": {",
        R"({"accounts": {}})",
        R"({"characters": {}})",
        R"({"accounts": [], "characters": {}})",
        R"({"accounts": {}, "characters": []})",
        R"({"accounts": {}, "characters": 5})",
        "\"text\"",
    };
    // A document has to be checked before anything is replaced. Unsaved marks must survive as
    // well, or the pending character would miss the next save.
    for (const char* text : refused) {
        EXPECT_FALSE(db.load_json(text)) << text;
        EXPECT_EQ(db.to_json(), before) << text;
        EXPECT_TRUE(db.meta_dirty());
        EXPECT_EQ(db.dirty_characters(), std::set<std::string>{"1"});
        EXPECT_TRUE(db.is_name_taken("bir"));
    }
}

TEST_F(AccountDatabaseTest, LoadNormalisesAndSkipsUnusableRecords) {
    ASSERT_TRUE(db.load_json(R"({"version": "whatever", "next_char_id": 4.0,
      "accounts": {
        "ali": {"username": "Ali", "pw": {}},
        "bad": 17,
        "Veli": {"username": "Veli", "characters": [1.0]}},
      "characters": {
        "x": {"id": 2.0, "name": "Iki", "account": "ali", "race": 1.7, "x": 3, "rot": 1.25},
        "7": {"id": 1, "name": "Bir", "account": "veli", "level": 3},
        "8": [1, 2, 3],
        "9": {"id": 9, "account": "ali"},
        "10": {"id": 10, "name": "On"}}})"));
    EXPECT_EQ(db.account_count(), 2);
    // Character 2 names ali as its account, but lists are taken from the account record and not
    // rebuilt from the characters.
    EXPECT_EQ(db.account_record("ali")["characters"], json::array());
    EXPECT_EQ(db.account_record("Veli")["characters"], json::array({1}));
    EXPECT_TRUE(db.account_record("Veli")["characters"][0].is_number_integer());
    EXPECT_FALSE(db.has_account("veli")) << "keys are taken as stored";

    // Kept are x and 7; 8 is not an object, 9 has no name and 10 has no account. The id field
    // decides, not the key, so x is found as 2 and 7 as 1.
    EXPECT_EQ(db.total_characters(), 2);
    json two = db.character_record(2);
    EXPECT_EQ(two["id"], 2);
    // 1.7 loses its fraction; fields the record lacks, such as level, become 0.
    EXPECT_EQ(two["race"], 1);
    EXPECT_EQ(two["level"], 0);
    EXPECT_EQ(two["xp"], 0);
    EXPECT_EQ(two["rot"], 1.25);
    EXPECT_TRUE(two["id"].is_number_integer());
    EXPECT_EQ(db.character_record(1)["level"], 3);
    EXPECT_TRUE(db.character_record(7).empty());
    // The stored 4.0 stands: the highest kept id is 2, and the ids 9 and 10 of skipped records do
    // not raise the counter.
    EXPECT_EQ(db.next_char_id(), 4);

    // The empty pw object matches no password. Mending records on load leaves no marks.
    EXPECT_FALSE(db.verify_password("ali", "anything"));
    EXPECT_FALSE(db.is_dirty());
}

}  // namespace
}  // namespace talvor
