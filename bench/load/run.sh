#!/usr/bin/env bash
# End-to-end load benchmark: one server and one or more load-test processes of the built
# `talvor` on loopback, for a given time; then a summary folder with the drivers' last reports
# (summed over the processes), the server's "[Durum]" lines, CPU, memory and open files of the
# server and of the load test, and a plot.
#
#   bench/load/run.sh [--seconds N] [--bots N] [--procs K] [--threads T] [--party N] [--radius M]
#                     [--ws] [--soak] [--scrape] [--binary PATH] [--out DIR]
#
#   --seconds N   how long the bots run once started (default 60)
#   --bots N      number of bots (default 256), split as evenly as can be over the processes
#   --procs K     load-test processes (default 1), each with its own range of bot numbers
#                 (TLV_LOADTEST_FIRST_BOT), so that their accounts do not collide; each starts
#                 when the one before has started its bots, so the run starts 10 bots a second
#   --together    start the K processes at once (10 bots a second each)
#   --threads T   worker threads of each load-test process (TLV_LOADTEST_THREADS; default: the
#                 program's own default)
#   --party N     party size of the bots, 0 to 4 (default 0)
#   --radius M    walk radius in metres (default 30)
#   --ws          the server listens on WebSocket and the bots connect to ws://127.0.0.1:PORT
#   --soak        the long run: 256 bots (unless --bots is given) for 600 s (unless --seconds
#                 is given); the summary compares resident memory after warm-up and at the end
#   --scrape      the server opens its admin port (--admin-port) and its /metrics is read once a
#                 second all along; the summary compares those figures with the load test's own
#                 (online, snapshots a second, corrections) and runs promtool on the last scrape
#   --binary PATH the talvor program to run (default: build it as Release in build/load)
#   --out DIR     the summary folder (default bench/load/results/<date>-<mode>)
#
# Needs gnuplot for the plot and installs it (package gnuplot-nox) with apt-get when missing.
# Everything stays on 127.0.0.1; the server's data lives in a fresh folder inside the summary.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

seconds=""
bots=""
party=0
radius=30
ws=0
soak=0
binary=""
out=""
procs=1
threads=""
together=0
scrape=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --seconds=*) seconds="${1#*=}"; shift ;;
        --bots) bots="$2"; shift 2 ;;
        --bots=*) bots="${1#*=}"; shift ;;
        --party) party="$2"; shift 2 ;;
        --party=*) party="${1#*=}"; shift ;;
        --radius) radius="$2"; shift 2 ;;
        --radius=*) radius="${1#*=}"; shift ;;
        --ws) ws=1; shift ;;
        --soak) soak=1; shift ;;
        --binary) binary="$2"; shift 2 ;;
        --binary=*) binary="${1#*=}"; shift ;;
        --out) out="$2"; shift 2 ;;
        --out=*) out="${1#*=}"; shift ;;
        --procs) procs="$2"; shift 2 ;;
        --procs=*) procs="${1#*=}"; shift ;;
        --together) together=1; shift ;;
        --threads) threads="$2"; shift 2 ;;
        --threads=*) threads="${1#*=}"; shift ;;
        --scrape) scrape=1; shift ;;
        -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
if [ "$soak" = 1 ]; then
    seconds="${seconds:-600}"
    bots="${bots:-256}"
fi
seconds="${seconds:-60}"
bots="${bots:-256}"
[ "$procs" -ge 1 ] && [ "$procs" -le "$bots" ] || { echo "--procs must be 1 to the number of bots" >&2; exit 2; }
mode="$([ "$ws" = 1 ] && echo ws || echo enet)-${bots}$([ "$procs" -gt 1 ] && echo "x$procs" || true)$([ "$soak" = 1 ] && echo -soak || true)$([ "$scrape" = 1 ] && echo -scrape || true)"
out="${out:-$here/results/$(date -u +%Y%m%dT%H%M%SZ)-$mode}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# --- tools --------------------------------------------------------------------------------
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "installing gnuplot-nox..." >&2
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y gnuplot-nox >/dev/null 2>&1 ||
        { $sudo_cmd apt-get update >/dev/null 2>&1 &&
          DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y gnuplot-nox >/dev/null 2>&1; } ||
        echo "gnuplot could not be installed; no plot" >&2
fi

if [ -z "$binary" ]; then
    build="$root/build/load"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVOR_CLIENT=OFF \
        -DTALVOR_TESTS=OFF -DTALVOR_BENCH=OFF >/dev/null
    cmake --build "$build" --target talvor -j4 >/dev/null
    binary="$build/talvor"
fi
[ -x "$binary" ] || { echo "no program at $binary" >&2; exit 1; }

# A free loopback port of the server's kind (UDP for ENet, TCP for WebSocket).
port="$(python3 - "$ws" <<'EOF'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "1" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
)"

# Every bot holds a socket of its own; 2,000 bots need more than the usual 1,024 descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

export XDG_DATA_HOME="$out/data"
mkdir -p "$XDG_DATA_HOME"
unset TLV_API_URL TLV_API_TOKEN

server_args=(--server "--port=$port")
admin_port=""
if [ "$scrape" = 1 ]; then
    admin_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    server_args+=("--admin-port=$admin_port")
fi
if [ "$ws" = 1 ]; then
    server_args+=(--ws)
    address="ws://127.0.0.1:$port"
else
    address="127.0.0.1"
fi
# Process j gets bots first_j .. first_j + count_j - 1; the first ones take the remainder.
counts=()
firsts=()
delays=()
next=1
delay=0
for j in $(seq 0 $((procs - 1))); do
    c=$(( bots / procs + (j < bots % procs ? 1 : 0) ))
    counts+=("$c")
    firsts+=("$next")
    delays+=("$delay")
    next=$(( next + c ))
    [ "$together" = 0 ] && delay=$(( delay + (c + 9) / 10 ))
done
[ -n "$threads" ] && export TLV_LOADTEST_THREADS="$threads"

server_pid=""
bots_pids=()
sampler_pid=""
scraper_pid=""
cleanup() {
    [ -n "$scraper_pid" ] && kill "$scraper_pid" 2>/dev/null || true
    [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
    for p in "${bots_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT

load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "server: $binary ${server_args[*]}" | tee "$out/commands.txt"
"$binary" "${server_args[@]}" >"$out/server.log" 2>"$out/server.err" &
server_pid=$!
# The server is ready once it has said where clients connect.
for _ in $(seq 1 100); do
    grep -q '^\[Sunucu\]' "$out/server.log" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { echo "server ended early:" >&2; cat "$out/server.err" >&2; exit 1; }
    sleep 0.1
done

# Once a second: the figures of /metrics that the load test also measures, with the wall time.
if [ "$scrape" = 1 ]; then
    (
        while true; do
            t="$(date +%s.%N)"
            if curl -s --max-time 2 "http://127.0.0.1:$admin_port/metrics" >"$out/metrics.tmp"; then
                awk -v t="$t" '/^talvor_(players_online\{|snapshots_sent_total |position_corrections_total |network_ticks_total )/ { print t, $1, $2 }' \
                    "$out/metrics.tmp" >>"$out/metrics.txt"
                mv "$out/metrics.tmp" "$out/metrics.last.txt"
            fi
            sleep 1
        done
    ) &
    scraper_pid=$!
fi

# One process: bots.log as before; several: bots.1.log ... and their sum.
bots_start="$(date +%s.%N)"
bot_log() { [ "$procs" = 1 ] && echo "$out/bots.$1" || echo "$out/bots.$2.$1"; }
for j in $(seq 0 $((procs - 1))); do
    bot_args=(--client "--loadtest=${counts[$j]}" "--loadtest-party=$party" "--loadtest-radius=$radius"
              "--address=$address" "--port=$port")
    echo "bots:   TLV_LOADTEST_FIRST_BOT=${firsts[$j]}${threads:+ TLV_LOADTEST_THREADS=$threads} $binary ${bot_args[*]}" |
        tee -a "$out/commands.txt"
    # Each process starts once the one before it has started all its bots, so the whole run
    # starts 10 bots a second as one process would (the server's logins set that pace).
    (
        [ "${delays[$j]}" -gt 0 ] && sleep "${delays[$j]}"
        exec env TLV_LOADTEST_FIRST_BOT="${firsts[$j]}" "$binary" "${bot_args[@]}"
    ) >"$(bot_log log $((j + 1)))" 2>"$(bot_log err $((j + 1)))" &
    bots_pids+=($!)
done

# One sample a second of both processes: CPU seconds, resident and peak memory, open files.
tick="$(getconf CLK_TCK)"
sample() {
    local pid="$1"
    local stat cpu rss hwm fds
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    cpu="$(echo "$stat" | awk -v t="$tick" '{ printf "%.2f", ($12 + $13) / t }')"
    rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
    hwm="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")"
    fds="$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)"
    echo "$cpu $rss $hwm $fds"
}
# The load-test processes together: CPU seconds, resident, peak and open files summed.
sample_bots() {
    local p line sum="0 0 0 0"
    for p in "${bots_pids[@]}"; do
        line="$(sample "$p")" || return 1
        sum="$(echo "$sum $line" | awk '{ printf "%.2f %d %d %d", $1 + $5, $2 + $6, $3 + $7, $4 + $8 }')"
    done
    echo "$sum"
}
bots_alive() {
    local p
    for p in "${bots_pids[@]}"; do kill -0 "$p" 2>/dev/null || return 1; done
}
(
    start_s=$(date +%s.%N)
    echo "# t_s server_cpu_s server_rss_kb server_hwm_kb server_fds bots_cpu_s bots_rss_kb bots_hwm_kb bots_fds"
    while true; do
        s="$(sample "$server_pid")" || break
        b="$(sample_bots)" || break
        now=$(date +%s.%N)
        echo "$(awk -v a="$now" -v b="$start_s" 'BEGIN { printf "%.1f", a - b }') $s $b"
        sleep 1
    done
) >"$out/samples.txt" &
sampler_pid=$!

# Bots start at 10 a second; the measured time begins once they all have.
ramp=$(( ${delays[$((procs - 1))]} + (counts[procs - 1] + 9) / 10 + 1 ))
total=$(( ramp + seconds ))
echo "running ${total}s (${ramp}s start-up + ${seconds}s)..." >&2
for _ in $(seq 1 "$total"); do
    kill -0 "$server_pid" 2>/dev/null || { echo "server ended early" >&2; break; }
    bots_alive || { echo "load test ended early" >&2; break; }
    sleep 1
done

load_end="$(cut -d' ' -f1-3 /proc/loadavg)"
last_server="$(sample "$server_pid" || true)"
last_bots="$(sample_bots || true)"
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
if [ -n "$scraper_pid" ]; then
    kill "$scraper_pid" 2>/dev/null || true
    wait "$scraper_pid" 2>/dev/null || true
    scraper_pid=""
fi
for p in "${bots_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "${bots_pids[@]}"; do wait "$p" 2>/dev/null || true; done
bots_pids=()
kill -TERM "$server_pid" 2>/dev/null || true
server_status=0
wait "$server_pid" 2>/dev/null || server_status=$?
server_pid=""

# --- summary ------------------------------------------------------------------------------
# The report lines as a table, summed over the processes report by report:
# t_s online started visible kbps packets corrections fps walk_rate walk_lowest walk_longest_ms walk_late
# (per-bot figures weighted by online bots, FPS the lowest, the walk_ columns "-" without a walking line).
bot_logs=()
for j in $(seq 1 "$procs"); do bot_logs+=("$(bot_log log "$j")"); done
awk -v every=5 -v delays="${delays[*]}" '
    BEGIN { split(delays, delay, " ") }
    FNR == 1 { k = 0; file++ }
    /^\[Yük\] çevrimiçi / {
        # A process that started later reports later: its k-th report falls in row (delay + 5 k) / 5.
        k++
        n = int(delay[file] / every + 0.5) + k
        if (n > rows) rows = n
        split($3, o, "/")
        line = $0
        sub(/.*ort\. görünen /, "", line); visible = line + 0
        line = $0; sub(/.*snapshot /, "", line); kbps = line + 0
        line = $0; sub(/.*KB\/s \(/, "", line); packets = line + 0
        line = $0; sub(/.*düzeltme /, "", line); corrections = line + 0
        line = $0; sub(/.*FPS /, "", line); fps = line + 0
        on[n] += o[1]; st[n] += o[2]; vis[n] += visible * o[1]; kb[n] += kbps * o[1]; pk[n] += packets * o[1]
        co[n] += corrections
        if (!(n in fp) || fps < fp[n]) fp[n] = fps
        last_online = o[1]
    }
    /^\[Yük\]   yürüyen oyuncudan snapshot / {
        line = $0; sub(/.*snapshot /, "", line); rate = line + 0
        line = $0; sub(/.*en düşük bot /, "", line); low = (line ~ /^-/) ? -1 : line + 0
        line = $0; sub(/.*en uzun ara /, "", line); longest = line + 0
        line = $0; sub(/.* ara /, "", line); late = line + 0
        wr[n] += rate * last_online; wo[n] += last_online
        if (low >= 0 && (!(n in wl) || low < wl[n])) wl[n] = low
        if (longest > wg[n]) wg[n] = longest
        wt[n] += late
    }
    END {
        for (i = 1; i <= rows; i++) {
            d = on[i] > 0 ? on[i] : 1
            printf "%d %d %d %.1f %.2f %.1f %d %d", i * every, on[i], st[i], vis[i] / d, kb[i] / d, pk[i] / d, co[i], fp[i]
            if (wo[i] > 0) printf " %.1f %s %d %d\n", wr[i] / wo[i], (i in wl) ? sprintf("%.1f", wl[i]) : "-", wg[i], wt[i]
            else printf " - - - -\n"
        }
    }' "${bot_logs[@]}" >"$out/reports.txt"

{
    echo "Talvor load benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "mode: $([ "$ws" = 1 ] && echo "WebSocket ($address)" || echo "ENet (127.0.0.1:$port)"), $bots bots, party $party, radius $radius m, ${seconds}s after ${ramp}s start-up"
    echo "machine: $(nproc) CPUs, $(awk '/^model name/ { $1=$2=$3=""; print; exit }' /proc/cpuinfo | sed 's/^ *//')"
    echo "load average (1, 5, 15 min): $load_start at the start, $load_end at the end"
    echo
    for log in "${bot_logs[@]}"; do
        echo "== last reports of the load test$([ "$procs" -gt 1 ] && echo " ($(basename "$log"))" || true)"
        grep '^\[Yük\]' "$log" | tail -6 | cut -c1-400 || true
        echo
    done
    echo "== reports summed over the $procs load-test process(es), after the start-up (reports.txt)"
    echo "   t_s online started visible KB/s packets/s corrections FPS | walking players: snapshots/s lowest-bot longest-gap-ms gaps>=150ms"
    awk -v ramp="$ramp" '$1 > ramp' "$out/reports.txt" | sed 's/^/   /'
    echo
    echo "== server statistics lines"
    grep '^\[Durum\]' "$out/server.log" || echo "(none)"
    echo
    echo "== processes (CPU seconds, resident and peak memory in KB, open files)"
    awk -v ls="$last_server" -v lb="$last_bots" -v soak="$soak" -v warm="$ramp" '
        !/^#/ {
            if (first == "") first = $0
            if (soak && warm_row == "" && $1 >= warm + 60) warm_row = $0
            if (ramp_row == "" && $1 >= warm) ramp_row = $0
            last = $0
        }
        END {
            split(first, f); split(last, l)
            if (ls != "") { split(ls, s); l[2] = s[1]; l[3] = s[2]; l[4] = s[3]; l[5] = s[4] }
            if (lb != "") { split(lb, b); l[6] = b[1]; l[7] = b[2]; l[8] = b[3]; l[9] = b[4] }
            span = l[1] - f[1]; if (span <= 0) span = 1
            printf "server:    CPU %.1f s (%.0f %% of one core), RSS end %d KB, peak %d KB, open files %d\n", \
                l[2], 100 * (l[2] - f[2]) / span, l[3], l[4], l[5]
            printf "load test: CPU %.1f s (%.0f %% of one core), RSS end %d KB, peak %d KB, open files %d\n", \
                l[6], 100 * (l[6] - f[6]) / span, l[7], l[8], l[9]
            if (ramp_row != "") {
                split(ramp_row, r); span2 = l[1] - r[1]; if (span2 <= 0) span2 = 1
                printf "after the start-up (%.0f s): server %.0f %%, load test %.0f %% of one core\n", \
                    span2, 100 * (l[2] - r[2]) / span2, 100 * (l[6] - r[6]) / span2
            }
            if (soak && warm_row != "") {
                split(warm_row, w)
                printf "soak: after warm-up (t=%.0f s) RSS server %d KB, load test %d KB; at the end %d KB, %d KB", \
                    w[1], w[3], w[7], l[3], l[7]
                printf " (growth %.1f %% and %.1f %%)\n", 100 * (l[3] - w[3]) / w[3], 100 * (l[7] - w[7]) / w[7]
                printf "soak: open files after warm-up %d and %d; at the end %d and %d\n", w[5], w[9], l[5], l[9]
            }
        }' "$out/samples.txt"
    echo "server exit status after SIGTERM: $server_status"
    if [ "$scrape" = 1 ] && [ -s "$out/metrics.txt" ]; then
        echo
        echo "== /metrics read once a second against the load test's own figures (after the start-up)"
        python3 - "$out/metrics.txt" "$out/reports.txt" "$bots_start" "$ramp" <<'PY'
import sys
metrics, reports, start, ramp = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
scrapes = {}
for line in open(metrics):
    t, name, value = line.split()
    row = scrapes.setdefault(float(t), {"online": 0.0})
    if name.startswith("talvor_players_online{"):
        row["online"] += float(value)
    else:
        row[name] = float(value)
# Reports whose whole 5 s lie after the start-up, and the scrapes nearest the ends of that span.
rows = [r.split() for r in open(reports) if r.strip()]
rows = [r for r in rows if float(r[0]) - 5.0 >= ramp]
times = sorted(t for t in scrapes if "talvor_snapshots_sent_total" in scrapes[t])
if len(times) < 2 or not rows:
    print("   too few scrapes or reports after the start-up")
    sys.exit(0)
first = min(times, key=lambda t: abs(t - (start + float(rows[0][0]) - 5.0)))
last = min(times, key=lambda t: abs(t - (start + float(rows[-1][0]))))
times = [t for t in times if first <= t <= last]
if len(times) < 2:
    print("   too few scrapes in the reports' span")
    sys.exit(0)
a, b = scrapes[first], scrapes[last]
span = last - first
server_rate = (b["talvor_snapshots_sent_total"] - a["talvor_snapshots_sent_total"]) / span
server_corr = b["talvor_position_corrections_total"] - a["talvor_position_corrections_total"]
tick_rate = (b["talvor_network_ticks_total"] - a["talvor_network_ticks_total"]) / span
bots_rate = sum(float(r[5]) * float(r[1]) for r in rows) / len(rows)
bots_corr = sum(float(r[6]) for r in rows)
bots_online = float(rows[-1][1])
def diff(x, y):
    return "agree" if x == y else "%+.2f %%" % (100.0 * (x - y) / y) if y else "n/a"
print("   %d scrapes over %.1f s; %d load-test reports over %.0f s" % (len(times), span, len(rows), 5.0 * len(rows)))
print("   online:            /metrics %.0f, load test %.0f (%s)" % (b["online"], bots_online, diff(b["online"], bots_online)))
print("   snapshots/s:       /metrics %.1f, load test %.1f (%s)" % (server_rate, bots_rate, diff(server_rate, bots_rate)))
print("   corrections:       /metrics %.0f, load test %.0f over the same span (%s)" % (server_corr, bots_corr, diff(server_corr, bots_corr)))
print("   network ticks/s:   /metrics %.2f" % tick_rate)
PY
        if [ -s "$out/metrics.last.txt" ]; then
            # The server's own login times: the bucket that holds the 50th and the 99th percentile.
            python3 - "$out/metrics.last.txt" <<'PY'
import re, sys
buckets, total, count = [], 0.0, 0
for line in open(sys.argv[1]):
    m = re.match(r'talvor_login_duration_seconds_bucket\{le="([^"]+)"\} (\S+)', line)
    if m:
        buckets.append((float("inf") if m.group(1) == "+Inf" else float(m.group(1)), float(m.group(2))))
    elif line.startswith("talvor_login_duration_seconds_sum "):
        total = float(line.split()[1])
    elif line.startswith("talvor_login_duration_seconds_count "):
        count = int(float(line.split()[1]))
def at(q):
    for le, n in buckets:
        if n >= q * count:
            return "<= %.0f ms" % (le * 1000) if le != float("inf") else "> 1 s"
if count:
    print("   logins as the server times them (request to answer): %d, mean %.1f ms, p50 %s, p99 %s"
          % (count, 1000.0 * total / count, at(0.5), at(0.99)))
PY
        fi
        if command -v promtool >/dev/null 2>&1 && [ -s "$out/metrics.last.txt" ]; then
            if said="$(promtool check metrics <"$out/metrics.last.txt" 2>&1)"; then
                echo "   promtool check metrics on the last scrape: clean${said:+ ($said)}"
            else
                echo "   promtool check metrics on the last scrape: $said"
            fi
        fi
    fi
    echo
    echo "== error output (first lines)"
    head -5 "$out/server.err" | sed 's/^/server: /'
    for j in $(seq 1 "$procs"); do head -5 "$(bot_log err "$j")" | sed 's/^/bots: /'; done
} >"$out/summary.txt"

if command -v gnuplot >/dev/null 2>&1 && [ -s "$out/reports.txt" ]; then
    gnuplot 2>/dev/null <<EOF || echo "plot failed" >&2
set terminal pngcairo size 1200,900 font "DejaVu Sans,10" noenhanced
set output "$out/plot.png"
set multiplot layout 2,2 title "Talvor load test: $mode"
set xlabel "s"
set grid
set yrange [0:*]
plot "$out/reports.txt" using 1:2 with linespoints title "online bots"
plot "$out/reports.txt" using 1:4 with linespoints title "mean visible"
plot "$out/reports.txt" using 1:5 with linespoints title "snapshot KB/s per bot"
plot "$out/reports.txt" using 1:8 with linespoints title "FPS"
unset multiplot
EOF
fi

cat "$out/summary.txt"
echo "summary folder: $out"
