/*
 * Collects the load test's figures from groups of bots and combines them into one report. A group
 * steps its bots every frame and, when asked, sums their counters into a tally, zeroing the ones
 * that cover a single report. A worker runs such a group on its own thread, and other threads
 * reach it through posted functions, so the bots' counters need no lock. Tallies from several
 * workers are then merged: sums are added, longest times take the maximum, and the lowest rates
 * take the minimum.
 */
#include "tools/bot_group.h"

#include <pthread.h>

#include <algorithm>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/client_session.h"

namespace talvor {

void BotTally::merge(const BotTally& other) {
    started += other.started;
    online += other.online;
    visible += other.visible;
    in_party += other.in_party;
    bytes += other.bytes;
    packets += other.packets;
    corrections += other.corrections;
    for (const auto& [number, count] : other.layers) layers[number] += count;
    const size_t middle = failures.size();
    failures.insert(failures.end(), other.failures.begin(), other.failures.end());
    // Both runs must already be sorted by start index: 0, 4 merged with 1, 5 gives 0, 1, 4, 5.
    std::inplace_merge(failures.begin(), failures.begin() + static_cast<std::ptrdiff_t>(middle), failures.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    // A negative value means no figure yet, so it must not win the minimum: -1 with 60 gives 60,
    // then 30 gives 30, and a further -1 leaves 30.
    if (other.fps >= 0.0 && (fps < 0.0 || other.fps < fps)) fps = other.fps;
    walk_entries += other.walk_entries;
    walk_seconds += other.walk_seconds;
    longest_walk_gap = std::max(longest_walk_gap, other.longest_walk_gap);
    late_walk_gaps += other.late_walk_gaps;
    logins += other.logins;
    login_seconds += other.login_seconds;
    longest_login = std::max(longest_login, other.longest_login);
    links_lost += other.links_lost;
    returns += other.returns;
    last_return_utc_ms = std::max(last_return_utc_ms, other.last_return_utc_ms);
    handoffs += other.handoffs;
    handoffs_failed += other.handoffs_failed;
    longest_handoff = std::max(longest_handoff, other.longest_handoff);
    for (const auto& [address, count] : other.servers) servers[address] += count;
    directory_failures += other.directory_failures;
    if (other.lowest_walk_rate >= 0.0 && (lowest_walk_rate < 0.0 || other.lowest_walk_rate < lowest_walk_rate))
        lowest_walk_rate = other.lowest_walk_rate;
}

std::vector<std::pair<std::string, int>> BotTally::failure_counts() const {
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& [index, reason] : failures) {
        // A linear search keeps the reasons in the order first met, which a map would replace with
        // alphabetical order.
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == reason; });
        if (it == counts.end())
            counts.emplace_back(reason, 1);
        else
            ++it->second;
    }
    return counts;
}

BotGroup::~BotGroup() { clear(); }

void BotGroup::add(int index, LoadBot::Params params, const std::string& address, int port) {
    auto bot = std::make_unique<LoadBot>(_loop, std::move(params));
    // The reference is taken before the move, which leaves `bot` empty. Both lists grow together,
    // so _indices[n] belongs to _bots[n].
    LoadBot& started = *bot;
    _bots.push_back(std::move(bot));
    _indices.push_back(index);
    started.start(address, port);
}

void BotGroup::process(double delta) {
    for (auto& bot : _bots) bot->process(delta);
}

BotTally BotGroup::take_tally() {
    BotTally t;
    t.started = static_cast<int>(_bots.size());
    t.fps = _loop.fps();
    for (size_t n = 0; n < _bots.size(); ++n) {
        LoadBot& bot = *_bots[n];
        if (bot.online) {
            ++t.online;
            t.visible += bot.visible_count;
            ++t.layers[bot.layer];
            if (bot.party_size > 0) ++t.in_party;
            if (!bot.server_address.empty()) ++t.servers[bot.server_address];
        } else if (!bot.failed.empty()) {
            // Failures come out sorted for merge() only if bots were added with ascending indices.
            // An offline bot without a reason, such as one still logging in or returning, counts
            // in `started` alone.
            t.failures.emplace_back(_indices[n], bot.failed);
        }
        t.bytes += bot.snapshot_bytes;
        t.packets += bot.snapshot_packets;
        t.corrections += bot.corrections;
        t.logins += bot.logins;
        t.login_seconds += bot.login_seconds;
        t.longest_login = std::max(t.longest_login, bot.longest_login);
        bot.logins = 0;
        bot.login_seconds = 0.0;
        bot.longest_login = 0.0;
        // Lookup failures, lost links, returns and handoffs are not reset, so each tally holds
        // their totals so far. Adding two successive tallies of one group would count them twice.
        t.directory_failures += bot.directory_failures;
        t.links_lost += bot.links_lost;
        t.returns += bot.returns;
        t.last_return_utc_ms = std::max(t.last_return_utc_ms, bot.last_return_utc_ms);
        t.handoffs += static_cast<int64_t>(bot.session().handoffs_followed());
        t.handoffs_failed += static_cast<int64_t>(bot.session().handoffs_failed());
        t.longest_handoff = std::max(t.longest_handoff, bot.longest_handoff);
        t.walk_entries += bot.walk_entries;
        t.walk_seconds += bot.walk_seconds;
        t.longest_walk_gap = std::max(t.longest_walk_gap, bot.longest_walk_gap);
        t.late_walk_gaps += bot.late_walk_gaps;
        // The minimum time keeps a brief sighting from setting the lowest rate, and keeps the
        // divisor above zero. 30 entries in 1.5 seconds give a rate of 20.
        if (bot.walk_seconds >= BotTally::MIN_WALK_SECONDS) {
            const double rate = static_cast<double>(bot.walk_entries) / bot.walk_seconds;
            if (t.lowest_walk_rate < 0.0 || rate < t.lowest_walk_rate) t.lowest_walk_rate = rate;
        }
        // Reset only after the rate above has used the walk figures.
        bot.snapshot_bytes = 0;
        bot.snapshot_packets = 0;
        bot.corrections = 0;
        bot.walk_entries = 0;
        bot.walk_seconds = 0.0;
        bot.longest_walk_gap = 0.0;
        bot.late_walk_gaps = 0;
    }
    return t;
}

void BotGroup::clear() {
    _bots.clear();
    _indices.clear();
}

BotWorker::BotWorker(int index) {
    // Connected before the thread starts, so the loop is not yet running while its handler is
    // added.
    _on_frame = _loop.on_frame([this](double delta) { _group.process(delta); });
    _thread = std::thread([this, index] {
        // Linux limits a thread name to 15 characters; the prefix takes 11, which leaves room for
        // four digits.
        pthread_setname_np(pthread_self(), ("talvor-yuk-" + std::to_string(index)).c_str());
        _loop.run();
    });
}

BotWorker::~BotWorker() {
    post([](BotGroup& group) {
        group.clear();
        group.loop().quit();
    });
    // The join must finish before the members are destroyed, because the thread still uses the
    // loop and the group until run() returns.
    if (_thread.joinable()) _thread.join();
}

void BotWorker::post(std::function<void(BotGroup&)> fn) {
    boost::asio::post(_loop.io(), [this, fn = std::move(fn)] { fn(_group); });
}

BotTally BotWorker::take_tally() {
    std::promise<BotTally> promise;
    std::future<BotTally> result = promise.get_future();
    // The promise can be captured by reference because get() keeps this frame alive until the
    // value is set. Called on the worker's own thread, this would wait forever for a function that
    // cannot run.
    post([&promise](BotGroup& group) { promise.set_value(group.take_tally()); });
    return result.get();
}

}  // namespace talvor
