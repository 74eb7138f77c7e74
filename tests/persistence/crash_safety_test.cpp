// A child process saves in a loop and is killed with SIGKILL at random moments; whatever the
// moment, every record file on disk must still parse and the store must load without a damaged file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "store_fixture.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs only in the forked child and never returns to the test body. It ends by SIGKILL, or by
// _exit once the rounds run out or the parent is gone; _exit skips the exit handlers and
// destructors that the child copied from the test process.
[[noreturn]] void save_forever(const fs::path& dir, unsigned seed, pid_t parent) {
    ManualClock clock;
    clock.advance_s(86400.0 * (seed % 30));
    AccountDatabase db(clock, dir, AccountDatabase::LogSink{});
    db.load_local();
    std::mt19937 rng(seed);
    // getppid changes once the test process has died, so an orphaned child stops instead of saving
    // on in the background.
    for (int round = 0; round < 200000 && ::getppid() == parent; ++round) {
        std::string user = "oyuncu_" + std::to_string(rng() % 12);
        if (!db.has_account(user)) {
            db.create_account(user, "sifre123");
        }
        switch (rng() % 4) {
            case 0:
                if (db.character_count(user) < 4) {
                    db.create_character(user, "ad_" + std::to_string(db.next_char_id()), rng() % 2, rng() % 4, rng() % 2);
                }
                break;
            case 1: {
                auto list = db.list_characters(user);
                if (!list.empty()) db.delete_character(user, list[rng() % list.size()].id);
                break;
            }
            case 2:
                for (const auto& c : db.list_characters(user)) {
                    db.save_character_state(c.id, Vec3f{float(rng() % 400), 1.0f, float(rng() % 400)}, 0.5);
                }
                break;
            default:
                db.touch_login(user);
        }
        db.save_local();
        // Rounds 6, 13, 20 and so on move the clock one day, so kills can also land while a day
        // folder is being copied.
        if (round % 7 == 6) clock.advance_s(86400);  // a new day folder now and then
    }
    ::_exit(0);
}

TEST(CrashSafety, KilledSavesNeverLeaveADamagedFile) {
    test::TempDir tmp{"db"};
    fs::path dir = tmp.path() / "server_data";
    std::mt19937 rng(20260101);
    const int KILLS = 40;
    int killed_while_running = 0;

    // The directory is kept from one kill to the next: each new child loads what the last one left
    // behind, including any half-finished files.
    for (int kill_no = 0; kill_no < KILLS; ++kill_no) {
        // Read before the fork; asking in the child would give the wrong process if the parent had
        // already died.
        pid_t parent = ::getpid();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) save_forever(dir, static_cast<unsigned>(kill_no), parent);

        // Waits from 2 ms to just under 42 ms, so kills may hit the first load as well as later
        // saves.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
        ::kill(child, SIGKILL);
        int status = 0;
        // Once waitpid returns the child is gone, so nothing writes to the directory while it is
        // checked.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) ++killed_while_running;

        SCOPED_TRACE("kill " + std::to_string(kill_no));
        for (const char* sub : {"accounts", "characters"}) {
            std::error_code ec;
            // A kill before the folders exist sets ec and yields an end iterator, so the loop
            // simply runs zero times.
            for (const auto& e : fs::directory_iterator(dir / sub, ec)) {
                std::string name = e.path().filename().string();
                // A leftover such as 1.json.tmp ends in .tmp and is passed over; only finished
                // names must parse.
                if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
                // With exceptions off, bad text gives a discarded value, and is_object is false
                // for it.
                json v = json::parse(test::read_text(e.path()), nullptr, false);
                EXPECT_TRUE(v.is_object()) << e.path();
            }
        }
        if (fs::exists(dir / "meta.json")) { EXPECT_TRUE(json::parse(test::read_text(dir / "meta.json"), nullptr, false).is_object()); }
        std::error_code ec;
        for (const auto& day : fs::directory_iterator(dir / "backups", ec)) {
            std::string name = day.path().filename().string();
            if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") continue;  // an unfinished copy
            EXPECT_TRUE(fs::is_directory(day.path() / "characters")) << day.path();
        }

        test::CapturedLog log;
        ManualClock clock;
        AccountDatabase db(clock, dir, log.sink());
        db.load_local();
        // front() is evaluated only when the check fails, which is when the list has an entry.
        EXPECT_TRUE(log.error.empty()) << log.error.front();
        ASSERT_EQ(log.info.size(), 1u);
        // No account lists a character that belongs to someone else.
        for (int u = 0; u < 12; ++u) {
            std::string user = "oyuncu_" + std::to_string(u);
            for (const auto& c : db.list_characters(user)) EXPECT_FALSE(db.get_owned_character(user, c.id).empty());
        }
    }
    // Guards against an empty proof: at least 21 of the 40 children must have died by signal, not
    // left by themselves.
    EXPECT_GT(killed_while_running, KILLS / 2);
}

}  // namespace
}  // namespace talvor
