// The Prometheus text format (version 0.0.4) of the server's figures, written plainly: one
// HELP and TYPE per family, `_total` counters, durations in seconds, histograms as cumulative
// `_bucket`s with `_sum` and `_count`. Written on the admin endpoint's thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/server_figures.h"

namespace talvor {

// What the admin thread reads at the moment of the request, beside the published figures.
struct LiveFigures {
    double since_last_frame_s = 0.0;
    bool ready = false;
    bool draining = false;
    uint64_t resident_bytes = 0;  // 0 when unknown
};

class Transport;

// The `transport` label of a server transport: "enet", "ws", "wss", or its own label.
std::string transport_metric_label(const Transport& transport);

// Resident memory of this process (from /proc/self/statm); 0 when it cannot be read.
uint64_t process_resident_bytes();

// `figures` may be null before the first publication: then only the live part is written.
std::string metrics_text(const ServerFigures* figures, const LiveFigures& live);

}  // namespace talvor
