// ServerFigures: what the game thread tells operators, as one plain value made once a second.
//
// The game thread fills it (game_server_figures.cpp) and hands it to a FiguresBoard; the admin
// endpoint's thread reads the newest one and writes /metrics and the live view from it, so an
// admin request never touches game state and the game thread never waits for one. Counters
// count from the start of the process; histograms are cumulative, as Prometheus reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace talvor {

// A histogram of durations in seconds with fixed upper bounds (the last bucket is +Inf).
template <size_t N>
struct DurationHistogram {
    std::array<double, N> bounds{};
    std::array<uint64_t, N + 1> counts{};  // per bucket, not cumulative; [N] is above the last bound
    double sum = 0.0;
    uint64_t count = 0;

    void observe(double seconds) {
        size_t i = 0;
        while (i < N && seconds > bounds[i]) ++i;
        ++counts[i];
        sum += seconds;
        ++count;
    }
};

using TickHistogram = DurationHistogram<10>;
using FrameHistogram = DurationHistogram<10>;
using SaveHistogram = DurationHistogram<8>;
using LoginHistogram = DurationHistogram<9>;

// Ways an authentication request ends, as the metrics label them.
enum class AuthOutcome : uint8_t {
    ok,
    wrong_password,  // logins only
    name_taken,      // registrations only
    locked,
    invalid,         // user name or password refused by the validators
    throttled,       // a bound on password work answered "slow down"
    not_ready,       // the store has not loaded
    version,         // another protocol version
    too_many,        // too many requests on one connection
    draining,        // the server is stopping
    plain_refused,   // an unencrypted login from a public address, refused by the setting
    count_
};
constexpr size_t AUTH_OUTCOME_COUNT = static_cast<size_t>(AuthOutcome::count_);
inline const char* auth_outcome_label(AuthOutcome o) {
    constexpr const char* LABELS[AUTH_OUTCOME_COUNT] = {"ok",        "wrong_password", "name_taken", "locked",
                                                        "invalid",   "throttled",      "not_ready",  "version",
                                                        "too_many",  "draining",       "plain_refused"};
    const auto i = static_cast<size_t>(o);
    return i < AUTH_OUTCOME_COUNT ? LABELS[i] : "unknown";
}

struct ServerFigures {
    // One player in the world, for the live view's maps.
    struct Dot {
        float x = 0.0f;
        float z = 0.0f;
        int32_t layer = 0;
        int32_t race = 0;
    };

    double uptime_s = 0.0;
    std::string transport;  // "enet", "ws", "wss", "memory"
    bool db_ready = false;
    bool draining = false;

    // Connections by state.
    int64_t pending = 0;
    int64_t lobby = 0;
    int64_t in_world = 0;
    // Layer number → players in it, in ascending layer order.
    std::vector<std::pair<int, int>> layers;
    std::vector<Dot> dots;

    std::array<uint64_t, AUTH_OUTCOME_COUNT> logins{};
    std::array<uint64_t, AUTH_OUTCOME_COUNT> registrations{};
    uint64_t corrections = 0;
    uint64_t network_ticks = 0;
    uint64_t snapshots_sent = 0;
    uint64_t snapshot_bytes_sent = 0;
    // Everything the multiplayer layer sent and received, and what it dropped.
    uint64_t frames_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t frames_received = 0;
    uint64_t frames_dropped = 0;
    // Frames the network threads dropped before queueing them, and what waits between the
    // network threads and the game thread right now.
    uint64_t network_queue_dropped = 0;
    uint64_t network_queue_in = 0;
    uint64_t network_queue_out = 0;

    // Connections closed by the bounds: over the pre-login cap, or for misbehaving.
    uint64_t closed_pending_limit = 0;
    uint64_t closed_misbehaving = 0;
    uint64_t throttled_requests = 0;
    uint64_t failed_login_entries = 0;

    // The store: records changed and not yet handed over, uploads waiting (record service),
    // and the game thread's cost of each save.
    uint64_t store_backlog = 0;
    SaveHistogram save_seconds;
    // From a login's or a registration's request to its successful answer (the password check
    // and, with the database, the account's read included).
    LoginHistogram login_seconds;

    TickHistogram tick_seconds;
    FrameHistogram frame_seconds;

    // The last minutes, one entry a second, oldest first: the mean network tick and the
    // longest frame of that second, in milliseconds.
    std::vector<float> tick_ms_history;
    std::vector<float> frame_ms_history;
    // Over the last 60 s.
    uint64_t logins_last_minute = 0;
    uint64_t corrections_last_minute = 0;
};

}  // namespace talvor
