// FigureCounters: the running counts behind ServerFigures, kept by GameServer on the game
// thread (no locks, no atomics: only the published copy crosses to another thread).
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "server/server_figures.h"

namespace talvor {

struct FigureCounters {
    // Seconds of history the live view plots.
    static constexpr size_t HISTORY_SECONDS = 300;
    static constexpr double PUBLISH_INTERVAL = 1.0;

    std::array<uint64_t, AUTH_OUTCOME_COUNT> logins{};
    std::array<uint64_t, AUTH_OUTCOME_COUNT> registrations{};
    uint64_t corrections = 0;
    uint64_t network_ticks = 0;
    uint64_t snapshots_sent = 0;
    uint64_t snapshot_bytes_sent = 0;
    uint64_t closed_misbehaving = 0;
    TickHistogram tick_seconds{{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1}};
    FrameHistogram frame_seconds{{0.0001, 0.00025, 0.0005, 0.001, 0.002, 0.004, 0.008, 0.016, 0.05, 0.25}};
    SaveHistogram save_seconds{{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5}};
    LoginHistogram login_seconds{{0.005, 0.01, 0.02, 0.03, 0.05, 0.1, 0.25, 0.5, 1.0}};

    // Towards the next publication.
    double since_publish = 0.0;
    double uptime_s = 0.0;
    int64_t second_tick_us = 0;
    int64_t second_ticks = 0;
    double second_longest_frame = 0.0;
    // One entry a second, oldest first.
    std::deque<float> tick_ms_history;
    std::deque<float> frame_ms_history;
    // Successful logins and corrections at each of the last 61 publications, for the minute's rates.
    std::deque<uint64_t> login_marks;
    std::deque<uint64_t> correction_marks;

    void count_auth(bool registration, AuthOutcome outcome) {
        auto& table = registration ? registrations : logins;
        ++table[static_cast<size_t>(outcome)];
    }
};

}  // namespace talvor
