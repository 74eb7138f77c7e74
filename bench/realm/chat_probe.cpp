// talvor-realm-probe: a race chat line across the server processes of one realm, timed from
// the send to each receipt. A speaker on the first process and listeners of its race on every
// other process (one of them also on the first, for the sender's own process), plus one player
// of the other race on each process, all players of the load test's own kind (LoadBot: they
// log in, enter and walk like the bots). All of them live in this one program on one loop, so
// one clock times both ends; a receipt is stamped where the client hands the call over, as its
// socket delivers it.
//
// Before the lines it checks what the realm shows every player: the online count
// (receive_online_count) and "/who" on the first and the last process must both be the
// realm's, `--bots` players of the load test plus the probe's own. Exit status 0 when every
// check held and every line reached every listener (and no player of the other race).
//
//   talvor-realm-probe --servers=ws://127.0.0.1:P1,ws://127.0.0.1:P2,ws://127.0.0.1:P3
//                      [--bots=N] [--listeners=N] [--lines=N] [--interval=S] [--wait=S]
//                      [--prefix=TEXT]
//
// The last line is "probe result: key=value ..." for scripts (bench/realm/run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/client_session.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "shared/game_data.h"
#include "tools/load_bot.h"
#include "tools/load_test.h"

namespace {

using namespace talvor;

constexpr const char* LINE_MARK = "olcum ";
constexpr const char* WHO_HEAD = "Çevrimiçi (";

struct Settings {
    std::vector<std::string> servers;
    int bots = -1;  // players of the load test in the realm; -1: not checked
    int listeners = 8;
    int lines = 100;
    double interval = 1.0;
    double wait = 180.0;
    std::string prefix = "Olc";
};

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One player of the probe.
struct Member {
    std::unique_ptr<LoadBot> bot;
    int process = 0;  // index into the servers
    int race = 0;
    int64_t online_count = -1;  // the latest receive_online_count
    std::vector<std::string> system_lines;
    std::map<int, int64_t> receipts;  // line number -> µs of receipt
    ConnectionSet events;
};

struct Who {
    int64_t head_count = -1;  // the N of "Çevrimiçi (N): "
    std::vector<std::pair<std::string, int64_t>> entries;  // name, layer
    int lines = 0;
};

// The answer to "/who" among a player's system lines: its first line and the lines that go on
// with its list (join and leave notices in between are not part of it).
Who parse_who(const std::vector<std::string>& lines) {
    static const std::regex entry(R"(([^\s(),]+) \(([^)]*)\) \[K(\d+)\])");
    static const std::regex list_line(R"(^([^\s(),]+ \([^)]*\) \[K\d+\])(, [^\s(),]+ \([^)]*\) \[K\d+\])*$)");
    Who who;
    for (const std::string& l : lines) {
        std::string rest;
        if (who.head_count < 0) {
            if (l.rfind(WHO_HEAD, 0) != 0) continue;
            const size_t close = l.find("): ");
            if (close == std::string::npos) continue;
            who.head_count = std::atoll(l.c_str() + std::string(WHO_HEAD).size());
            rest = l.substr(close + 3);
        } else if (std::regex_match(l, list_line)) {
            rest = l;
        } else {
            continue;
        }
        ++who.lines;
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), entry); it != std::sregex_iterator(); ++it)
            who.entries.emplace_back((*it)[1].str(), std::atoll((*it)[3].str().c_str()));
    }
    return who;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

bool parse_args(int argc, char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string p = std::string(name) + "=";
            if (a.rfind(p, 0) != 0) return std::nullopt;
            return a.substr(p.size());
        };
        if (auto v = value("--servers")) {
            size_t start = 0;
            while (start <= v->size()) {
                const size_t comma = v->find(',', start);
                const std::string one = v->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!one.empty()) s.servers.push_back(one);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (auto v = value("--bots")) {
            s.bots = std::atoi(v->c_str());
        } else if (auto v = value("--listeners")) {
            s.listeners = std::atoi(v->c_str());
        } else if (auto v = value("--lines")) {
            s.lines = std::atoi(v->c_str());
        } else if (auto v = value("--interval")) {
            s.interval = std::atof(v->c_str());
        } else if (auto v = value("--wait")) {
            s.wait = std::atof(v->c_str());
        } else if (auto v = value("--prefix")) {
            s.prefix = *v;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
            return false;
        }
    }
    if (s.servers.size() < 2 || s.listeners < 1 || s.lines < 1 || s.interval < 0.5) {
        std::fprintf(stderr,
                     "usage: talvor-realm-probe --servers=URL1,URL2[,...] [--bots=N] [--listeners=N] [--lines=N]\n"
                     "       [--interval=S (at least the chat cool-down, 0.5)] [--wait=S] [--prefix=TEXT]\n");
        return false;
    }
    return true;
}

// A server as the bots take it: a ws:// or wss:// URL whole, else "host:port".
std::pair<std::string, int> address_of(const std::string& server) {
    if (server.rfind("ws://", 0) == 0 || server.rfind("wss://", 0) == 0) return {server, 0};
    const size_t colon = server.rfind(':');
    if (colon == std::string::npos) return {server, 7777};
    return {server.substr(0, colon), std::atoi(server.c_str() + colon + 1)};
}

class Probe {
public:
    Probe(FrameLoop& loop, Settings s) : _loop(loop), _s(std::move(s)) {}

    int run() {
        const int n = static_cast<int>(_s.servers.size());
        // The speaker first; its process's own listener and the other race; then the others.
        add(0, 0, _s.prefix + "1S");
        add(0, 0, _s.prefix + "1_0");
        add(0, 1, _s.prefix + "1x");
        for (int p = 1; p < n; ++p) {
            for (int i = 0; i < _s.listeners; ++i) add(p, 0, _s.prefix + std::to_string(p + 1) + "_" + std::to_string(i));
            add(p, 1, _s.prefix + std::to_string(p + 1) + "x");
        }
        std::printf("probe: %d processes, speaker %s on %s, %d listeners of its race on each other process\n", n,
                    _members[0]->bot->bot_name.c_str(), _s.servers[0].c_str(), _s.listeners);
        _phase_started = now_us();
        _frame = _loop.on_frame([this](double delta) { step(delta); });
        _loop.set_target_fps(250.0);
        return _loop.run();
    }

private:
    void add(int process, int race, const std::string& name) {
        auto m = std::make_unique<Member>();
        m->process = process;
        m->race = race;
        LoadBot::Params params;
        params.bot_name = name;
        params.object_name = name;
        params.race = race;
        params.radius = 20.0;
        params.password = LoadTest::bot_password_from_environment();
        m->bot = std::make_unique<LoadBot>(_loop, std::move(params));
        _members.push_back(std::move(m));
    }

    // Starts the players a few at a time, so that the servers' per-address limit on password
    // checks under way is never reached.
    void start_some() {
        while (_started < _members.size() && _started_at_us + 50'000 <= now_us()) {
            Member& m = *_members[_started++];
            const auto [host, port] = address_of(_s.servers[m.process]);
            m.bot->start(host, port);
            Member* raw = &m;
            const std::string speaker = _members[0]->bot->bot_name;
            m.events += m.bot->session().online_count_changed.connect([raw](int64_t c) { raw->online_count = c; });
            m.events += m.bot->session().chat_received.connect([this, raw, speaker](const std::string& from, const std::string& text) {
                const int64_t at = now_us();
                if (from.empty()) {
                    raw->system_lines.push_back(text);
                    return;
                }
                if (from != speaker || text.rfind(LINE_MARK, 0) != 0) return;
                const int line = std::atoi(text.c_str() + std::string(LINE_MARK).size());
                raw->receipts.emplace(line, at);
            });
            _started_at_us = now_us();
        }
    }

    int64_t expected_count() const {
        return _s.bots < 0 ? -1 : _s.bots + static_cast<int64_t>(_members.size());
    }

    double since_phase() const { return static_cast<double>(now_us() - _phase_started) / 1e6; }
    void next_phase(int phase) {
        _phase = phase;
        _phase_started = now_us();
    }

    void step(double delta) {
        start_some();
        for (auto& m : _members) m->bot->process(delta);
        switch (_phase) {
            case 0: {  // everybody in the world
                size_t in = 0, failed = 0;
                for (auto& m : _members) {
                    in += m->bot->online ? 1 : 0;
                    failed += m->bot->failed.empty() ? 0 : 1;
                }
                if (failed > 0 || since_phase() > _s.wait) {
                    for (auto& m : _members)
                        if (!m->bot->failed.empty())
                            std::printf("probe: %s failed: %s\n", m->bot->bot_name.c_str(), m->bot->failed.c_str());
                    std::printf("probe: only %zu of %zu probe players in the world\n", in, _members.size());
                    return finish(false);
                }
                if (in == _members.size()) {
                    std::printf("probe: all %zu probe players in the world after %.1f s\n", in, since_phase());
                    next_phase(1);
                }
                break;
            }
            case 1: {  // the realm's count reached every probe player
                const int64_t want = expected_count();
                bool all = true;
                for (auto& m : _members) all = all && (want < 0 ? m->online_count > 0 : m->online_count == want);
                if (!all && since_phase() < _s.wait) break;
                int64_t lo = INT64_MAX, hi = INT64_MIN;
                for (auto& m : _members) {
                    lo = std::min(lo, m->online_count);
                    hi = std::max(hi, m->online_count);
                }
                _count_ok = all;
                std::printf("probe: online count %s: every probe player saw %lld to %lld%s (after %.1f s)\n",
                            want < 0 ? "(not checked)" : ("expected " + std::to_string(want)).c_str(),
                            static_cast<long long>(lo), static_cast<long long>(hi), all ? "" : " -- NOT the realm's",
                            since_phase());
                // "/who" from the first process and from the last.
                for (auto& m : _members) m->system_lines.clear();
                _who_asker_first = _members[0].get();
                _who_asker_last = _members[_members.size() - 2].get();  // a listener of the last process
                _who_asker_first->bot->session().send_chat("/who");
                _who_asker_last->bot->session().send_chat("/who");
                next_phase(2);
                break;
            }
            case 2: {  // "/who": the whole realm, on either end
                if (since_phase() < 2.0) break;
                _who_ok = check_who(*_who_asker_first) & check_who(*_who_asker_last);
                next_phase(3);
                _next_line_at = now_us();
                break;
            }
            case 3: {  // the timed lines
                if (_sent < _s.lines && now_us() >= _next_line_at) {
                    _send_us[_sent] = now_us();
                    _members[0]->bot->session().send_chat(LINE_MARK + std::to_string(_sent));
                    ++_sent;
                    // A jitter of up to a quarter interval: with a fixed interval every line would
                    // meet the servers' paced frames (98 a second) at the same phase.
                    const double jitter = std::uniform_real_distribution<double>(0.0, 0.25)(_rng);
                    _next_line_at += static_cast<int64_t>(_s.interval * (1.0 + jitter) * 1e6);
                }
                if (_sent == _s.lines && now_us() >= _next_line_at + 2'000'000) return report();
                break;
            }
            default:
                break;
        }
    }

    bool check_who(Member& asker) {
        const Who who = parse_who(asker.system_lines);
        const int64_t want = expected_count();
        std::set<std::string> names;
        std::map<int, std::pair<int64_t, int64_t>> layers;  // process -> lowest, highest layer
        std::map<int, int> per_process;
        for (const auto& [name, layer] : who.entries) {
            names.insert(name);
            const int p = static_cast<int>((layer - 1) / 100);
            auto it = layers.try_emplace(p, layer, layer).first;
            it->second.first = std::min(it->second.first, layer);
            it->second.second = std::max(it->second.second, layer);
            ++per_process[p];
        }
        bool ours = true;
        for (auto& m : _members) ours = ours && names.contains(m->bot->bot_name);
        const bool ok = who.head_count >= 0 && static_cast<size_t>(who.head_count) == who.entries.size() &&
                        names.size() == who.entries.size() && ours && (want < 0 || who.head_count == want);
        std::string spread;
        for (const auto& [p, range] : layers)
            spread += " K" + std::to_string(range.first) + "-K" + std::to_string(range.second) + ":" +
                      std::to_string(per_process[p]);
        std::printf("probe: \"/who\" on process %d: says %lld, lists %zu (%zu names) in %d lines; layers%s; every probe "
                    "player listed: %s%s\n",
                    asker.process + 1, static_cast<long long>(who.head_count), who.entries.size(), names.size(),
                    who.lines, spread.c_str(), ours ? "yes" : "no", ok ? "" : " -- NOT the realm's");
        return ok;
    }

    void report() {
        std::map<int, std::vector<double>> by_process;  // latencies in ms of race-0 listeners
        std::vector<double> remote;
        int64_t missing = 0, wrong_race = 0;
        for (size_t i = 1; i < _members.size(); ++i) {
            Member& m = *_members[i];
            if (m.race != _members[0]->race) {
                wrong_race += static_cast<int64_t>(m.receipts.size());
                continue;
            }
            for (int line = 0; line < _sent; ++line) {
                auto it = m.receipts.find(line);
                if (it == m.receipts.end()) {
                    ++missing;
                    continue;
                }
                const double ms = static_cast<double>(it->second - _send_us[line]) / 1000.0;
                by_process[m.process].push_back(ms);
                if (m.process != 0) remote.push_back(ms);
            }
        }
        auto stats = [](const std::vector<double>& v) {
            char b[160];
            std::snprintf(b, sizeof b, "n=%zu p50 %.2f ms, p99 %.2f ms, max %.2f ms", v.size(), percentile(v, 0.5),
                          percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
            return std::string(b);
        };
        std::printf("probe: %d lines, one every %.2f to %.2f s\n", _sent, _s.interval, _s.interval * 1.25);
        for (const auto& [p, v] : by_process)
            std::printf("probe:   process %d%s: %s\n", p + 1, p == 0 ? " (the speaker's own)" : "", stats(v).c_str());
        std::printf("probe:   every other process: %s\n", stats(remote).c_str());
        std::printf("probe: receipts missing %lld, lines heard by the other race %lld\n", static_cast<long long>(missing),
                    static_cast<long long>(wrong_race));
        int64_t corrections = 0;
        for (auto& m : _members) corrections += m->bot->corrections;
        std::printf("probe result: remote_p50_ms=%.2f remote_p99_ms=%.2f remote_max_ms=%.2f local_p50_ms=%.2f "
                    "local_p99_ms=%.2f receipts=%zu missing=%lld wrong_race=%lld who_ok=%d count_ok=%d "
                    "corrections=%lld\n",
                    percentile(remote, 0.5), percentile(remote, 0.99),
                    remote.empty() ? 0.0 : *std::max_element(remote.begin(), remote.end()),
                    percentile(by_process[0], 0.5), percentile(by_process[0], 0.99), remote.size(),
                    static_cast<long long>(missing), static_cast<long long>(wrong_race), _who_ok ? 1 : 0,
                    _count_ok ? 1 : 0, static_cast<long long>(corrections));
        finish(missing == 0 && wrong_race == 0 && _who_ok && _count_ok);
    }

    void finish(bool ok) {
        std::fflush(stdout);
        _loop.quit(ok ? 0 : 1);
    }

    FrameLoop& _loop;
    Settings _s;
    std::vector<std::unique_ptr<Member>> _members;
    size_t _started = 0;
    int64_t _started_at_us = 0;
    int _phase = 0;
    int64_t _phase_started = 0;
    Member* _who_asker_first = nullptr;
    Member* _who_asker_last = nullptr;
    bool _who_ok = false;
    bool _count_ok = false;
    int _sent = 0;
    int64_t _next_line_at = 0;
    std::map<int, int64_t> _send_us;
    std::mt19937 _rng{29};
    Connection _frame;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Settings s;
    if (!parse_args(argc, argv, s)) return 2;
    SystemClock clock;
    FrameLoop loop(clock);
    Probe probe(loop, std::move(s));
    return probe.run();
}
