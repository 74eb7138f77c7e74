// The cloud document assembled from each record's own text, save after save, must be the very
// bytes that writing the whole database gives; and the typed character record keeps what it
// does not know.
#include <gtest/gtest.h>

#include <random>

#include "server/record_document.h"
#include "store_fixture.h"

namespace talvor {
namespace {

using json = nlohmann::json;

// Applies random changes to a database while the document receives only the records changed since
// the last save. After each save both texts must match exactly, so a change that is not handed
// over, or a record written differently on its own, shows up at once.
TEST(RecordDocument, AssembledSaveAfterSaveIsTheWholeDocumentByteForByte) {
    ManualClock clock;
    // The directory is never used, because this test neither loads from disk nor saves to it.
    AccountDatabase db(clock, "/nonexistent/talvor_test", AccountDatabase::LogSink{});
    RecordDocument doc;
    // The document starts from a full set of records; after this it is fed by take_changes alone.
    doc.apply(db.all_records());
    ASSERT_EQ(doc.assemble(), db.to_json()) << "the empty realm";

    std::mt19937 rng(2027);
    auto real = [&rng] { return std::uniform_real_distribution<float>(-900.0f, 900.0f)(rng); };
    // Names that need escaping or replacing in the text, next to plain ones.
    const std::vector<std::string> odd = {"Şahin", "a\"b\\c", "tab\there", "\x01kontrol", "bozuk\xff", "Çağrı"};
    std::vector<std::string> users;
    int saves = 0;
    for (int round = 0; round < 400; ++round) {
        // Action 5 matches no branch, so in such a round only the clock may move.
        const int action = static_cast<int>(rng() % 6);
        if (action == 0 || users.empty()) {
            // The round number keeps each name unique, whichever capitalisation is drawn.
            users.push_back((rng() % 2 ? "Oyuncu" : "oyuncu") + std::to_string(round));
            // Passes a ready password record, which spares the loop a costly derivation for every
            // account.
            db.create_account_with_record(users.back(), json{{"salt", "s"}, {"hash", std::to_string(rng())}, {"iter", 1}});
        } else if (action == 1) {
            const std::string& user = users[rng() % users.size()];
            db.create_character(user, odd[rng() % odd.size()] + std::to_string(round), rng() % 2, rng() % 4, rng() % 2);
        } else if (action == 2) {
            const std::string& user = users[rng() % users.size()];
            auto list = db.list_characters(user);
            if (!list.empty()) db.delete_character(user, list[rng() % list.size()].id);
        } else if (action == 3) {
            // Goes through every id handed out so far, including those of deleted characters,
            // which must not reappear in the document.
            for (int64_t id = 1; id < db.next_char_id(); ++id)
                if (rng() % 3 == 0) db.save_character_state(id, Vec3f{real(), real() / 1000.0f, real()}, real() / 100.0);
        } else if (action == 4) {
            db.touch_login(users[rng() % users.size()]);
        }
        clock.advance_s(rng() % 3);
        // Changes pile up over a few rounds before some saves, as between autosaves.
        if (rng() % 3 == 0) {
            // Takes what has gathered since the previous call, so a record created and deleted
            // between two saves is covered too.
            doc.apply(db.take_changes());
            ++saves;
            ASSERT_EQ(doc.assemble(), db.to_json()) << "round " << round;
        }
    }
    // Collects what the last rounds changed after the final save inside the loop.
    doc.apply(db.take_changes());
    EXPECT_EQ(doc.assemble(), db.to_json());
    // About one round in three saves, some 133 of 400; these limits make sure the run really
    // exercised the document.
    EXPECT_GT(saves, 100);
    EXPECT_GT(db.total_characters(), 20);
    EXPECT_EQ(doc.character_count(), static_cast<size_t>(db.total_characters()));

    // A store seeded from a loaded document: the same bytes as the document written out again.
    AccountDatabase loaded(clock, "/nonexistent/talvor_test", AccountDatabase::LogSink{});
    ASSERT_TRUE(loaded.load_json(db.to_json()));
    RecordDocument seeded;
    seeded.apply(loaded.all_records());
    EXPECT_EQ(seeded.assemble(), db.to_json());
}

// The members note, guild and zz are not part of the known record. They must survive loading, a
// typed change and both ways of writing the document.
TEST(RecordDocument, HandEditedRecordsKeepTheirUnknownMembersInBothForms) {
    ManualClock clock;
    AccountDatabase db(clock, "/nonexistent/talvor_test", AccountDatabase::LogSink{});
    ASSERT_TRUE(db.load_json(R"({"next_char_id": 9, "accounts": {"ali": {"username": "Ali", "pw": null,
        "characters": [3], "note": "elle"}},
      "characters": {"3": {"id": 3, "name": "Uc", "account": "ali", "level": 4, "guild": {"ad": "Kurt"},
        "x": 2, "zz": [1, 2]}}})"));
    const json three = db.character_record(3);
    EXPECT_EQ(three["guild"], json({{"ad", "Kurt"}}));
    EXPECT_EQ(three["zz"], json({1, 2}));
    EXPECT_EQ(three["level"], 4);
    // The input has the integer 2, but x is a real member, so it comes back as a real.
    EXPECT_TRUE(three["x"].is_number_float()) << "a known member is written in its own type";
    EXPECT_EQ(db.account_record("ali")["note"], "elle");

    RecordDocument doc;
    doc.apply(db.all_records());
    EXPECT_EQ(doc.assemble(), db.to_json());
    // Changing a known member makes the record be written anew, which is where unknown members
    // could get lost.
    db.save_character_state(3, Vec3f{1.0f, 2.0f, 3.0f}, 0.5);
    doc.apply(db.take_changes());
    EXPECT_EQ(doc.assemble(), db.to_json());
    EXPECT_EQ(db.character_record(3)["guild"], json({{"ad", "Kurt"}}));
}

// Writes a record with every member set, compares the complete key list and reads it back. A
// member missing from either direction fails here; note that cls is stored under the key "class".
TEST(CharacterRecord, EveryMemberHasOneKeyAndRoundTrips) {
    CharacterRecord r;
    r.id = 12;
    r.name = "Kartal";
    r.account = "veli";
    r.race = 1;
    r.cls = 3;
    r.gender = 1;
    r.level = 7;
    r.xp = 1234;
    r.x = 1.5;
    r.y = -2.25;
    r.z = 1e-3;
    r.rot = -3.0;
    r.created = "2027-01-02T03:04:05";
    r.last_seen = "2027-01-02T04:05:06";
    const json j = r.to_json();
    std::vector<std::string> keys;
    // Iteration follows sorted keys, so the expected list is alphabetical and not in the order of
    // the members.
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"account", "class", "created", "gender", "id", "last_seen", "level",
                                              "name", "race", "rot", "x", "xp", "y", "z"}));
    EXPECT_TRUE(CharacterRecord::is_loadable(j));
    EXPECT_EQ(CharacterRecord::from_json(j), r);
}

}  // namespace
}  // namespace talvor
