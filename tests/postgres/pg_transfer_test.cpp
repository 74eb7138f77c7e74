// Moving a realm into and out of PostgreSQL: --import of a document and of a local store's
// folder, then --export, give back the same realm byte for byte; a database that holds
// accounts is refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/loop/clock.h"
#include "postgres/pg_fixture.h"
#include "server/pg_connection.h"
#include "server/pg_schema.h"
#include "server/pg_transfer.h"
#include "server/server_process.h"

namespace talvor {
namespace {

// Moves a realm into PostgreSQL and out again, and compares the exported text with what
// AccountDatabase makes of the same input. AccountDatabase is the reference throughout: it fills
// or loads a realm, and its to_json is the expected document, so a change in the format needs no
// edits here. Most tests call the transfer functions on a database prepared by fresh, while the
// last two run the built program and look at its exit status, output and memory. An import needs a
// database without accounts, so every case that should succeed gets a new one.
const LogSink QUIET{[](const std::string&) {}, [](const std::string&) {}};

// Binary mode keeps the bytes as they are, which a byte for byte comparison needs. A file that
// cannot be opened gives an empty string, which then fails against the expected document.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A realm with what a long-lived one gathers: several characters per account, deleted ones
// (gaps in the ids), moved ones, Turkish names.
void fill_realm(AccountDatabase& db) {
    const char* names[] = {"Ayşe", "Çağrı", "Işık", "Öykü", "Ümit", "Şule", "Gökhan", "İlker"};
    // Account a gets a % 4 characters, so six accounts have none and the 24 accounts create 36 in
    // total. The number a * 10 + k at the end of each name keeps the names distinct although the
    // eight words repeat.
    for (int a = 0; a < 24; ++a) {
        const std::string user = "oyuncu" + std::to_string(a);
        db.create_account_with_record(user, nlohmann::json{{"salt", "00" + std::to_string(a)}, {"hash", "ab"}, {"iter", 4096}});
        if (a % 3 == 0) db.touch_login(user);
        for (int k = 0; k < a % 4; ++k) {
            const int64_t id = db.create_character(user, std::string(names[(a + k) % 8]) + std::to_string(a * 10 + k), a % 2,
                                                   k % 3, k % 2);
            // Only the second character of an account is moved. Rotations such as 0.1 * 3 have no
            // exact binary form, so the comparison of texts also covers how such numbers are
            // written and read back.
            if (k == 1) db.save_character_state(id, Vec3f{1.5f * a, 0.25f, -3.125f * k}, 0.1 * a);
            // Both conditions meet once: k == 2 needs a % 4 == 3, and of 4, 9, 14 and 19 only 19
            // has that. Its third character goes, and since later accounts create more, the gap
            // lies among the ids and not at their end.
            if (a % 5 == 4 && k == 2) db.delete_character(user, id);
        }
    }
}

// Holds what the tests share, a clock and a temporary folder. Unlike a fixture with one database
// per test, it opens none in SetUp: some tests need a new one for each case, and one needs a
// database whose tables are not yet made.
class PgTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(test::PgServer::BIN)) GTEST_SKIP() << "PostgreSQL is not installed";
        ASSERT_TRUE(testing::shared_pg().ok());
    }
    // A fresh database with its tables.
    std::string fresh(PgConnection& c) {
        // The caller's connection stays open on the new database, ready for the transfer calls.
        // The returned url is for tests that let a server open the same database as well.
        const std::string url = testing::shared_pg().new_database();
        EXPECT_TRUE(c.open(url));
        EXPECT_TRUE(pg_schema::prepare(c).ok);
        return url;
    }
    SystemClock clock;
    test::TempDir dir{"pg_transfer"};
};

TEST_F(PgTransfer, DocumentAndFolderImportThenExportGiveTheSameRealm) {
    AccountDatabase source(clock, dir / "local", QUIET);
    fill_realm(source);
    const std::string expected = source.to_json();
    {
        // The stream is a temporary that is closed at the end of the statement, so the document is
        // complete on disk before an import reads it.
        std::ofstream(dir / "game.json", std::ios::binary) << expected;
    }
    ASSERT_TRUE(source.save_local());

    // One realm goes in by both ways, as a document and as a folder, and must come out as the same
    // text. The connection is made inside the loop because the first pass leaves a database that
    // refuses another import.
    for (const auto& path : {dir / "game.json", dir / "local"}) {
        SCOPED_TRACE(path.string());
        PgConnection c;
        fresh(c);
        const auto in = pg_transfer::import_realm(c, path, QUIET);
        ASSERT_TRUE(in.ok) << in.message;
        EXPECT_EQ(in.accounts, source.account_count());
        EXPECT_EQ(in.characters, source.total_characters());
        std::string text;
        ASSERT_TRUE(pg_transfer::export_document(c, text).ok);
        EXPECT_EQ(text, expected);
        // Once it holds accounts, the database takes no second import.
        const auto again = pg_transfer::import_realm(c, path, QUIET);
        // The message is checked too, so that an import failing for some other reason does not
        // count as the refusal meant here.
        EXPECT_FALSE(again.ok);
        EXPECT_NE(again.message.find("zaten"), std::string::npos) << again.message;
    }
}

// The import reads a document as it streams past; whatever shape the text has, the realm it
// leaves is the one the loader makes of the whole text, or nothing at all.
TEST_F(PgTransfer, DocumentsOfEveryShapeImportAsTheLoaderReadsThemOrNotAtAll) {
    // The members a character has in common, without braces, so that each case can put its own id,
    // name and account in front and close the object itself.
    const std::string ch = R"("race": 0, "class": 1, "gender": 0, "level": 2, "xp": 5, "x": 1, "y": 0, "z": 2, "rot": 0,
                               "created": "", "last_seen": "")";
    // Over one batch of accounts, so that a refusal must undo rows already sent.
    std::string many = R"({"accounts": {)";
    // Doubled braces are fmt's way to write single ones, and the comma goes before each entry but
    // the first. The text ends inside the characters map, so the case built on it breaks off only
    // after 2500 sound accounts have gone by.
    for (int i = 0; i < 2500; ++i) many += (i ? "," : "") + fmt::format(R"("u{}": {{"username": "u{}", "characters": []}})", i, i);
    many += "}, \"characters\": {";

    // The cases state only whether the text is accepted; the right content comes from the loader.
    // In the second case 4.7 and 4 both stand for id 4, and as "x" sorts after "4", the character
    // named İki is the one to remain.
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } CASES[] = {
        {"members in any order, counter last and below the ids, members nobody reads",
         R"({"extra": {"a": [1, {"b": 2}], "c": null}, "characters": {"9": {"id": 9, "name": "Kaan", "account": "b", )" + ch +
             R"(}, "10": {"id": 10, "name": "Ece", "account": "a", )" + ch + R"(}},
             "accounts": {"b": {"username": "b", "characters": [9.0]}, "a": {"username": "a", "characters": [10], "x": [[]]}},
             "version": 2, "next_char_id": 3})",
         true},
        {"of one key the later record wins, of one id the one under the greater key; unusable records are skipped",
         R"({"accounts": {"a": {"username": "eski"}, "z": 5, "a": {"username": "a", "characters": [4]}},
             "characters": {"x": {"id": 4.7, "name": "İki", "account": "a", )" + ch + R"(},
                            "4": {"id": 4, "name": "Bir", "account": "a", )" + ch + R"(},
                            "y": {"id": 6, "account": "a"}, "w": [1, 2]},
             "next_char_id": 20})",
         true},
        {"a counter below 1 restarts", R"({"accounts": {}, "characters": {}, "next_char_id": -5})", true},
        {"a counter that is no number", R"({"characters": {}, "next_char_id": {"n": 7}, "accounts": {}})", true},
        {"not an object", R"([{"accounts": {}, "characters": {}}])", false},
        {"no characters", R"({"accounts": {"a": {"username": "a"}}})", false},
        {"a map that is no object", R"({"accounts": [], "characters": {}})", false},
        {"cut short after a full batch", many + R"("1": {"id": 1, "name": "Yarım")", false},
        {"text after the document", R"({"accounts": {}, "characters": {}} {})", false},
        {"invalid UTF-8", "{\"accounts\": {\"a\xff\": {}}, \"characters\": {}}", false},
    };
    for (const auto& k : CASES) {
        SCOPED_TRACE(k.name);
        const auto path = dir / "belge.json";
        // Each case writes to the same path, so the old content has to go: the tail of a longer
        // text would turn a valid document into one with text after it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << k.text;
        PgConnection c;
        fresh(c);
        const auto in = pg_transfer::import_realm(c, path, QUIET);
        ASSERT_EQ(in.ok, k.accepted) << in.message;
        std::string text;
        ASSERT_TRUE(pg_transfer::export_document(c, text).ok);
        // For a refused document this database stays unloaded, so the comparison at the end
        // demands an empty export. That is how rows left behind by a half-done import would show.
        AccountDatabase expected(clock, dir.path(), QUIET);
        if (k.accepted) {
            ASSERT_TRUE(expected.load_json(k.text));
            EXPECT_EQ(in.accounts, expected.account_count());
            EXPECT_EQ(in.characters, expected.total_characters());
        } else {
            EXPECT_NE(in.message.find("bir kayıt belgesi değil"), std::string::npos) << in.message;
        }
        EXPECT_EQ(text, expected.to_json());
    }
}

// A local folder streams file by file with the local loader's rules: a broken file is skipped
// with its line, a file whose name is an id keeps that id from being handed out again.
TEST_F(PgTransfer, FolderWithBrokenAndStrayFilesImportsAsTheLocalStoreLoadsIt) {
    AccountDatabase source(clock, dir / "local", QUIET);
    fill_realm(source);
    ASSERT_TRUE(source.save_local());
    // The store's own writing has to be finished before the stray files are added and the folder
    // is read, or the two readers below might not see the same files.
    source.finish_writes();
    // Three kinds of stray file: JSON that breaks off, valid JSON that is no object but has an id
    // for its name, and a file with another extension. Only the first is expected to leave an
    // error line.
    std::ofstream(dir / "local" / "accounts" / "bozuk.json") << "{\"username\": ";
    std::ofstream(dir / "local" / "characters" / "900.json") << "[]";
    std::ofstream(dir / "local" / "characters" / "notlar.txt") << "okunmaz";

    std::vector<std::string> errors;
    // Only the import writes to this sink. The reference store loads the same folder with the
    // quiet one, so its complaint about the broken file does not count twice.
    const LogSink log{[](const std::string&) {}, [&errors](const std::string& line) { errors.push_back(line); }};
    AccountDatabase expected(clock, dir / "local", QUIET);
    expected.load_local();
    PgConnection c;
    fresh(c);
    const auto in = pg_transfer::import_realm(c, dir / "local", log);
    ASSERT_TRUE(in.ok) << in.message;
    std::string text;
    ASSERT_TRUE(pg_transfer::export_document(c, text).ok);
    EXPECT_EQ(text, expected.to_json());
    // The realm itself uses only a few dozen ids, so a counter of 901 or more can come only from
    // the file name 900.json.
    EXPECT_GE(expected.next_char_id(), 901);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("bozuk.json"), std::string::npos) << errors[0];
}

// Tables without rows must give the same text as a store that has loaded nothing, not an error or
// an empty string.
TEST_F(PgTransfer, AnEmptyDatabaseExportsTheEmptyDocument) {
    PgConnection c;
    fresh(c);
    std::string text;
    ASSERT_TRUE(pg_transfer::export_document(c, text).ok);
    EXPECT_EQ(text, AccountDatabase(clock, dir.path(), QUIET).to_json());
}

TEST_F(PgTransfer, LegacyDocumentKeepsEveryMemberAndCollidingNames) {
    // Two stored characters whose names fold alike, and members this program does not use.
    const std::string legacy = R"({"version": 1, "next_char_id": 9,
        "accounts": {"eski": {"username": "Eski", "pw": null, "created": "2020-01-01 10:00:00", "last_login": "",
                              "characters": [3, 5, 12], "rozet": "kurucu"}},
        "characters": {
          "3": {"id": 3, "name": "Deniz", "account": "eski", "race": 1, "class": 2, "gender": 0, "level": 7, "xp": 120,
                "x": 5, "y": 0.5, "z": -2, "rot": 0, "created": "", "last_seen": "", "lonca": "Kartal"},
          "5": {"id": 5, "name": "DENIZ", "account": "eski", "race": 0, "class": 0, "gender": 1, "level": 1, "xp": 0,
                "x": 1.0, "y": 0.0, "z": 1.0, "rot": 3.5, "created": "", "last_seen": ""}}})";
    std::ofstream(dir / "game.json", std::ios::binary) << legacy;
    AccountDatabase source(clock, dir.path(), QUIET);
    ASSERT_TRUE(source.load_json(legacy));

    PgConnection c;
    const std::string url = fresh(c);
    const auto in = pg_transfer::import_realm(c, dir / "game.json", QUIET);
    ASSERT_TRUE(in.ok) << in.message;
    EXPECT_EQ(in.characters, 2);
    // One of the two colliding characters can keep the plain key for its name, so just one needs
    // another key. Both still count as imported.
    EXPECT_EQ(in.renamed_keys, 1);
    std::string text;
    ASSERT_TRUE(pg_transfer::export_document(c, text).ok);
    EXPECT_EQ(text, source.to_json());

    // The name stays taken in either spelling, and new ids start past the document's counter.
    auto h = testing::harness_on(url);
    testing::Client& cl = h->connect();
    ASSERT_TRUE(testing::ask<rpc::AuthResult>(*h, cl, rpc::RequestAuth{"yeni", "sifre123", GameConstants::PROTOCOL_VERSION, true}, 1).ok);
    h->advance(0.5);
    EXPECT_EQ(testing::ask<rpc::CharactersUpdated>(*h, cl, rpc::RequestCreateCharacter{"deniz", 0, 0, 0}, 1).message,
              "Bu karakter adı alınmış.");
    h->advance(0.5);
    // The refusal before it was also sent as a CharactersUpdated, so the successful creation is
    // the second one to wait for.
    const auto made = testing::ask<rpc::CharactersUpdated>(*h, cl, rpc::RequestCreateCharacter{"Yeni", 0, 0, 0}, 2);
    ASSERT_EQ(made.character_list.size(), 1u);
    // The document's counter goes on (a refused creation used up a number too).
    EXPECT_GE(made.character_list[0].id, 9);
}

TEST_F(PgTransfer, ProgramImportsPrintsCountsAndExportsBack) {
    // The path of the program comes from the environment. Without it, or without a file at that
    // path, the test is skipped.
    const char* binary = std::getenv("TALVOR_BINARY");
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    AccountDatabase source(clock, dir / "local", QUIET);
    fill_realm(source);
    ASSERT_TRUE(source.save_local());
    PgConnection c;
    // The database is handed over without pg_schema::prepare, so the program has to make the
    // tables itself before it can import.
    const std::string url = testing::shared_pg().new_database();

    auto run = [&](const std::string& option) {
        testing::ServerProcess p;
        EXPECT_TRUE(p.start(dir.path(), {{"TLV_DATABASE_URL", url}}, true, {option}));
        // make_pair takes the output by reference and copies it only once both arguments are
        // evaluated, so the text is the one present after wait_exit returns, in whichever order
        // the compiler evaluates them.
        return std::make_pair(p.wait_exit(60.0), p.output);
    };
    const auto [imported, import_out] = run("--import=" + (dir / "local").string());
    EXPECT_EQ(imported, 0) << import_out;
    EXPECT_NE(import_out.find("[DB] İçe aktarıldı: " + std::to_string(source.account_count()) + " hesap, " +
                              std::to_string(source.total_characters()) + " karakter"),
              std::string::npos)
        << import_out;
    // The same command again must fail, now that the database holds accounts, and the program has
    // to report that through its exit status. The export after it shows that the refused run
    // changed nothing.
    const auto [refused, refused_out] = run("--import=" + (dir / "local").string());
    EXPECT_EQ(refused, 1) << refused_out;

    const auto [exported, export_out] = run("--export=" + (dir / "back.json").string());
    EXPECT_EQ(exported, 0) << export_out;
    EXPECT_EQ(read_all(dir / "back.json"), source.to_json());
}

// The program imports a document larger than its own memory would hold as a tree: its peak
// resident memory, read from the kernel when it exits, stays that of a batch. A whole-document
// import held about 10 KB an account (some 300 MB here).
TEST_F(PgTransfer, ProgramImportsALargeDocumentInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow and quarantine make the resident size its own; the build
    // without sanitizers (the dedicated stage) checks the bound.
    GTEST_SKIP() << "resident memory is not the program's own under AddressSanitizer";
#endif
    const char* binary = std::getenv("TALVOR_BINARY");
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    constexpr int ACCOUNTS = 30000;
    {
        // The text goes to the file piece by piece and is never held whole. On Linux the peak
        // measured below includes the child's memory before execl, which is a copy of this
        // process, so this process has to stay small as well.
        std::ofstream out(dir / "buyuk.json", std::ios::binary);
        out << "{\"accounts\": {";
        // Account g owns the characters 2g - 1 and 2g, so account 3 lists 5 and 6. The loop over
        // the characters goes back the other way with (id + 1) / 2 in whole numbers, which gives 3
        // for both.
        for (int g = 1; g <= ACCOUNTS; ++g)
            out << (g > 1 ? "," : "")
                << fmt::format(R"("uye{0}": {{"username": "uye{0}", "pw": null, "created": "2026-01-01 10:00:00", "last_login": "", "characters": [{1}, {2}]}})",
                               g, 2 * g - 1, 2 * g);
        out << "}, \"characters\": {";
        for (int id = 1; id <= 2 * ACCOUNTS; ++id)
            out << (id > 1 ? "," : "")
                << fmt::format(R"("{0}": {{"id": {0}, "name": "Kahraman{0}", "account": "uye{1}", "race": 1, "class": 2, "gender": 0, "level": 12, "xp": 3400, "x": 12.5, "y": 0.0, "z": -40.25, "rot": 1.5, "created": "2026-01-01 10:00:00", "last_seen": "2026-01-02 11:00:00"}})",
                               id, (id + 1) / 2);
        // The counter is one past the highest id, 60001 for 60000 characters, and stands after
        // both maps.
        out << "}, \"next_char_id\": " << 2 * ACCOUNTS + 1 << ", \"version\": 2}";
    }
    const std::string url = testing::shared_pg().new_database();
    const std::string option = "--import=" + (dir / "buyuk.json").string();
    // The child is started by hand because wait4 returns the resource usage of exactly this
    // process. The url and the option are built before the fork, leaving the child little to do
    // before execl.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("TLV_DATABASE_URL", url.c_str(), 1);
        const int null_fd = open("/dev/null", O_WRONLY);
        // Only standard output is thrown away, so errors from the program still appear in the
        // test's output.
        dup2(null_fd, 1);
        execl(binary, binary, option.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child at once, without the test program's
        // exit handlers, and 127 then fails the status check in the parent.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    // A child killed by a signal, for instance when memory runs out, has no exit status, so this
    // is checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Linux gives ru_maxrss in kilobytes, so the limit of 80 * 1024 is 80 MB, well below what
    // holding the whole document would take.
    const long peak_kb = usage.ru_maxrss;
    EXPECT_LT(peak_kb, 80 * 1024) << "peak resident " << peak_kb << " KB";

    PgConnection c;
    ASSERT_TRUE(c.open(url));
    // Two subqueries put both counts in one row. Finding 30000 accounts and 60000 characters rules
    // out that memory stayed low because records were dropped.
    PgResult n = c.exec("SELECT (SELECT count(*) FROM accounts), (SELECT count(*) FROM characters)");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.int64(0, 0), ACCOUNTS);
    EXPECT_EQ(n.int64(0, 1), 2 * ACCOUNTS);
}

}  // namespace
}  // namespace talvor
