// The load test's bots on one frame loop (BotGroup), and a worker thread that runs such a group
// on a loop of its own (BotWorker). A bot is touched only by the thread of its loop: the driver
// hands a worker its bots to start and asks for the figures of a report through the worker's
// reactor, and gets back a BotTally that it merges with the other workers'.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/events/signal.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "tools/load_bot.h"

namespace talvor {

// The figures of one report from some of the bots; counters that a report resets were reset
// when the tally was taken.
struct BotTally {
    int started = 0;
    int online = 0;
    int64_t visible = 0;
    int in_party = 0;
    int64_t bytes = 0;
    int64_t packets = 0;
    int64_t corrections = 0;
    std::map<int64_t, int> layers;
    // Start index and reason of every failed bot, in start order.
    std::vector<std::pair<int, std::string>> failures;
    // The frame rate of the slowest loop that contributed; negative when none did.
    double fps = -1.0;
    // Walking players' snapshot entries (see LoadBot::walk_entries).
    int64_t walk_entries = 0;
    double walk_seconds = 0.0;
    double longest_walk_gap = 0.0;
    int64_t late_walk_gaps = 0;
    // The lowest per-bot rate among bots that watched a walker for at least MIN_WALK_SECONDS;
    // negative when none did.
    double lowest_walk_rate = -1.0;
    // Entries into the world since the last report (LoadBot::logins and what follows).
    int64_t logins = 0;
    double login_seconds = 0.0;
    double longest_login = 0.0;
    // Returning bots (LoadBot::links_lost and what follows), summed since the start.
    int64_t links_lost = 0;
    int64_t returns = 0;
    int64_t last_return_utc_ms = 0;
    // Handoffs to a party leader's process that reached its world, and that failed, since the start.
    int64_t handoffs = 0;
    int64_t handoffs_failed = 0;
    double longest_handoff = 0.0;  // seconds from an acceptance to the leader's world
    // With a directory: online bots by the address they were sent to, and failed lookups.
    std::map<std::string, int> servers;
    int64_t directory_failures = 0;

    static constexpr double MIN_WALK_SECONDS = 1.0;

    // Adds another group's figures; failures stay in start order across the groups.
    void merge(const BotTally& other);
    // The failure reasons with their counts, in the order first met in start order.
    std::vector<std::pair<std::string, int>> failure_counts() const;
};

class BotGroup {
public:
    explicit BotGroup(FrameLoop& loop) : _loop(loop) {}
    ~BotGroup();
    BotGroup(const BotGroup&) = delete;
    BotGroup& operator=(const BotGroup&) = delete;

    FrameLoop& loop() { return _loop; }
    // Makes the bot with the driver's start index `index` and starts it.
    void add(int index, LoadBot::Params params, const std::string& address, int port);
    void process(double delta);
    // The figures of every bot of the group, resetting the per-report counters.
    BotTally take_tally();
    void clear();

    const std::vector<std::unique_ptr<LoadBot>>& bots() const { return _bots; }

private:
    FrameLoop& _loop;
    std::vector<std::unique_ptr<LoadBot>> _bots;
    std::vector<int> _indices;
};

// A thread with its own clock, frame loop (and so its own reactor) and bot group. Everything
// given to post() runs on that thread, between its frames. The thread is "talvor-yuk-N".
class BotWorker {
public:
    explicit BotWorker(int index = 0);
    // Releases the bots on the worker's thread, then ends it.
    ~BotWorker();
    BotWorker(const BotWorker&) = delete;
    BotWorker& operator=(const BotWorker&) = delete;

    void post(std::function<void(BotGroup&)> fn);
    // Waits for the worker's figures (its loop's FPS included).
    BotTally take_tally();

private:
    SystemClock _clock;
    FrameLoop _loop{_clock};
    BotGroup _group{_loop};
    Connection _on_frame;
    std::thread _thread;
};

}  // namespace talvor
