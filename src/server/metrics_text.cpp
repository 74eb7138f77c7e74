/*
 * Renders the server's figures as one text for a Prometheus scraper, and also supplies a
 * transport's label value and the process's memory size. metrics_text appends through a Writer
 * that lives for a single call, so the output has the order of the calls, and a family's header
 * must come directly before its samples. The live values are written on each call; what follows
 * the null check needs published figures.
 */
#include "server/metrics_text.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

#include "engine/net/transport.h"

namespace talvor {

namespace {

// Collects the text in `out`. A family with one unlabelled sample goes through `one`; labelled
// families call `family` once and then `sample` for each label set. Names, labels and help texts
// are inserted as given, so they must hold no line breaks, and label values no quotes or
// backslashes.
class Writer {
public:
    // Call it once per name: the format allows a single TYPE line for a family, placed before its
    // samples.
    void family(const char* name, const char* type, const char* help) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    void sample(const std::string& name, double value) { out += fmt::format("{} {}\n", name, number(value)); }
    // Integers have their own overloads so that they print in full; through number, 12345678901
    // would become 1.23456789e+10. A plain int matches no overload better than the others and does
    // not compile, so callers cast it.
    void sample(const std::string& name, uint64_t value) { out += fmt::format("{} {}\n", name, value); }
    void sample(const std::string& name, int64_t value) { out += fmt::format("{} {}\n", name, value); }

    void one(const char* name, const char* type, const char* help, double value) {
        family(name, type, help);
        sample(name, value);
    }
    void one(const char* name, const char* type, const char* help, uint64_t value) {
        family(name, type, help);
        sample(name, value);
    }

    // `counts` holds one separate count per bound plus a last one for values above the highest
    // bound, while the format wants running totals. With two bounds and counts 3, 4, 1 the buckets
    // read 3, 7 and, for +Inf, 8.
    template <size_t N>
    void histogram(const char* name, const char* help, const DurationHistogram<N>& h) {
        family(name, "histogram", help);
        uint64_t cumulative = 0;
        for (size_t i = 0; i < N; ++i) {
            cumulative += h.counts[i];
            out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, number(h.bounds[i]), cumulative);
        }
        cumulative += h.counts[N];
        out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
        out += fmt::format("{}_sum {}\n", name, number(h.sum));
        // The format requires this to equal the +Inf bucket, so whoever fills the histogram must
        // raise `count` along with one entry of `counts`.
        out += fmt::format("{}_count {}\n", name, h.count);
    }

    // Nine significant digits hide binary rounding: 0.1 + 0.2 prints as 0.3. Bucket bounds pass
    // through here as well, and since the `le` text is part of a series' identity, another
    // precision could start new series.
    static std::string number(double v) { return fmt::format("{:.9g}", v); }

    std::string out;
};

}  // namespace

// Compares only the start of the label, with case, so any text after the name does not change the
// result. Encryption is asked about for WebSocket alone.
std::string transport_metric_label(const Transport& t) {
    const std::string label = t.label();
    if (label.starts_with("ENet")) return "enet";
    if (label.starts_with("WebSocket")) return t.encrypted() ? "wss" : "ws";
    return label;
}

uint64_t process_resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    // The file counts in pages: the total size first, then the resident part. The first number is
    // read only to reach the second, and both must convert for the result to count.
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (read != 2) return 0;
    // sysconf gives -1 on failure, hence the fallback. 2500 resident pages of 4096 bytes make
    // 10240000 bytes.
    const long page = sysconf(_SC_PAGESIZE);
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page > 0 ? page : 4096);
}

std::string metrics_text(const ServerFigures* figures, const LiveFigures& live) {
    Writer w;
    w.one("talvor_up", "gauge", "1 while the game thread has run a frame within the last second.",
          live.since_last_frame_s <= 1.0 ? 1.0 : 0.0);
    w.one("talvor_game_thread_frame_age_seconds", "gauge", "Time since the game thread's last frame.",
          live.since_last_frame_s);
    w.one("talvor_ready", "gauge", "1 while the store is loaded and logins are open.", live.ready ? 1.0 : 0.0);
    w.one("talvor_draining", "gauge", "1 once the server has begun to stop and closed its logins.",
          live.draining ? 1.0 : 0.0);
    // Zero means unknown, so the family is left out; a written 0 would look like a real
    // measurement.
    if (live.resident_bytes > 0)
        w.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", live.resident_bytes);
    if (!figures) return w.out;
    const ServerFigures& f = *figures;

    w.one("talvor_uptime_seconds", "gauge", "Seconds the game loop has run, as of the last publication.", f.uptime_s);
    // One sample per layer, all with the same transport label. With no layers only the header
    // lines appear.
    w.family("talvor_players_online", "gauge", "Players in the world by layer and transport.");
    for (const auto& [layer, count] : f.layers)
        w.sample(fmt::format("talvor_players_online{{layer=\"{}\",transport=\"{}\"}}", layer, f.transport),
                 static_cast<int64_t>(count));
    w.one("talvor_layers", "gauge", "Layers with at least one player.", static_cast<uint64_t>(f.layers.size()));
    w.family("talvor_connections", "gauge", "Connections by state: not yet logged in, in the lobby, in the world.");
    w.sample("talvor_connections{state=\"pending\"}", f.pending);
    w.sample("talvor_connections{state=\"lobby\"}", f.lobby);
    w.sample("talvor_connections{state=\"world\"}", f.in_world);

    w.family("talvor_logins_total", "counter", "Login requests by outcome.");
    // The index doubles as the enum value, so the outcomes must run from 0 without gaps up to
    // AUTH_OUTCOME_COUNT. All but the skipped one are written even at zero, which lets a series
    // exist before its first event.
    for (size_t i = 0; i < AUTH_OUTCOME_COUNT; ++i) {
        const auto o = static_cast<AuthOutcome>(i);
        if (o == AuthOutcome::name_taken) continue;
        w.sample(fmt::format("talvor_logins_total{{outcome=\"{}\"}}", auth_outcome_label(o)), f.logins[i]);
    }
    w.family("talvor_registrations_total", "counter", "Registration requests by outcome.");
    for (size_t i = 0; i < AUTH_OUTCOME_COUNT; ++i) {
        const auto o = static_cast<AuthOutcome>(i);
        // The counterpart of the login loop: a wrong password is left out for registrations as a
        // taken name is for logins.
        if (o == AuthOutcome::wrong_password) continue;
        w.sample(fmt::format("talvor_registrations_total{{outcome=\"{}\"}}", auth_outcome_label(o)),
                 f.registrations[i]);
    }

    w.one("talvor_position_corrections_total", "counter", "Movement reports answered with a correction.",
          f.corrections);
    w.one("talvor_network_ticks_total", "counter", "Network ticks run.", f.network_ticks);
    w.one("talvor_snapshots_sent_total", "counter", "Snapshots sent to players.", f.snapshots_sent);
    w.one("talvor_snapshot_bytes_sent_total", "counter", "Snapshot payload bytes sent to players.",
          f.snapshot_bytes_sent);
    w.one("talvor_frames_sent_total", "counter", "Frames the multiplayer layer sent, of every call.", f.frames_sent);
    w.one("talvor_sent_bytes_total", "counter", "Bytes of the frames the multiplayer layer sent.", f.bytes_sent);
    w.one("talvor_frames_received_total", "counter", "Frames the multiplayer layer received.", f.frames_received);
    w.one("talvor_frames_dropped_total", "counter", "Received frames dropped by the checks or the bounds.",
          f.frames_dropped);
    w.one("talvor_network_queue_dropped_frames_total", "counter",
          "Frames the network threads dropped over their per-link rate before queueing them.",
          f.network_queue_dropped);
    // A gauge, since the queues shrink as well as grow; hence no `_total` in the name.
    w.family("talvor_network_queue_events", "gauge",
             "Events waiting between the network threads and the game thread, by direction.");
    w.sample("talvor_network_queue_events{direction=\"in\"}", f.network_queue_in);
    w.sample("talvor_network_queue_events{direction=\"out\"}", f.network_queue_out);

    w.family("talvor_connections_closed_by_limits_total", "counter",
             "Connections closed by the bounds: over the cap of connections not logged in, or misbehaving.");
    w.sample("talvor_connections_closed_by_limits_total{limit=\"pending\"}", f.closed_pending_limit);
    w.sample("talvor_connections_closed_by_limits_total{limit=\"misbehaving\"}", f.closed_misbehaving);
    w.one("talvor_throttled_auth_requests_total", "counter",
          "Authentication requests answered with the throttle message or dropped by the bounds.",
          f.throttled_requests);
    w.one("talvor_failed_login_entries", "gauge", "Account names in the table of wrong passwords.",
          f.failed_login_entries);

    w.one("talvor_store_backlog", "gauge", "Changes waiting to reach the store: records and uploads.",
          f.store_backlog);
    // Nothing is converted on the way out, so the histograms must already hold their bounds and
    // sums in seconds, unlike the millisecond histories the live view draws.
    w.histogram("talvor_store_save_duration_seconds", "The game thread's time for one save.", f.save_seconds);
    w.histogram("talvor_login_duration_seconds",
                "From a login or registration request to its successful answer, password check and account read included.",
                f.login_seconds);
    w.histogram("talvor_network_tick_duration_seconds", "Duration of one network tick.", f.tick_seconds);
    w.histogram("talvor_frame_duration_seconds", "Duration of one frame of the game loop.", f.frame_seconds);
    return w.out;
}

}  // namespace talvor
