#!/usr/bin/env bash
# The realm benchmark: K server processes of one realm on loopback (scripts/realm_local.sh: a
# private PostgreSQL and nats-server), load-test bots split evenly over them (load-test
# processes dealt in turn to the server processes, each with its own range of accounts), and,
# with two processes or more, the probe (talvor-realm-probe): a race chat line from a player on
# the first process timed to its listeners on every other process, the online count and "/who"
# checked as the realm's.
# The summary gives, per process, the server's "[Durum]" lines of the measured span (players, tick,
# longest frame), the bots' corrections and frame rate, the bus's messages a second (nats-server's
# /varz) and the probe's latencies.
#
#   bench/realm/run.sh [--processes K] [--bots N] [--seconds S] [--enet] [--listeners N]
#                      [--loaders L] [--scaling TOTAL] [--build DIR] [--out DIR]
#
#   --processes K   server processes (default 3)
#   --bots N        load-test bots in all (default 500 a process), split evenly
#   --seconds S     the measured span once every bot is in (default 60); the probe says S lines
#                   in it, one every 1 to 1.25 s
#   --enet          servers and bots on ENet (default: WebSocket, ws://); an ENet server takes
#                   at most 256 connections (MAX_PLAYERS), the probe's players among them
#   --listeners N   the probe's listeners on each process but the first (default 8)
#   --loaders L     load-test processes (default: one a server process; 6 with --scaling), dealt
#                   in turn to the server processes, each with its own range of accounts
#   --scaling TOTAL one run each with 1, 2 and 3 processes, TOTAL bots split evenly, summaries side
#                   by side in scaling.txt
#   --build DIR     Release build folder (default build/realm; built when it lacks the programs)
#   --out DIR       the summary folder (default build/realm-bench/<date>-<mode>)
#
# Everything stays on 127.0.0.1; the realm's data and logs are kept in the summary folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

processes=3
bots=""
seconds=60
ws=1
listeners=8
loaders=""
scaling=""
build_dir="$root/build/realm"
out=""
while [ $# -gt 0 ]; do
    case "$1" in
        --processes) processes="$2"; shift 2 ;;
        --processes=*) processes="${1#*=}"; shift ;;
        --bots) bots="$2"; shift 2 ;;
        --bots=*) bots="${1#*=}"; shift ;;
        --seconds) seconds="$2"; shift 2 ;;
        --seconds=*) seconds="${1#*=}"; shift ;;
        --enet) ws=0; shift ;;
        --listeners) listeners="$2"; shift 2 ;;
        --listeners=*) listeners="${1#*=}"; shift ;;
        --loaders) loaders="$2"; shift 2 ;;
        --loaders=*) loaders="${1#*=}"; shift ;;
        --scaling) scaling="$2"; shift 2 ;;
        --scaling=*) scaling="${1#*=}"; shift ;;
        --build) build_dir="$2"; shift 2 ;;
        --build=*) build_dir="${1#*=}"; shift ;;
        --out) out="$2"; shift 2 ;;
        --out=*) out="${1#*=}"; shift ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
kind="$([ "$ws" = 1 ] && echo ws || echo enet)"

# The scaling series: this script once per process count, then the rows side by side.
if [ -n "$scaling" ]; then
    out="${out:-$root/build/realm-bench/$(date -u +%Y%m%dT%H%M%SZ)-scaling-$kind-$scaling}"
    mkdir -p "$out"
    flags=()
    [ "$ws" = 0 ] && flags+=(--enet)
    for k in 1 2 3; do
        "$0" --processes "$k" --bots "$scaling" --seconds "$seconds" --listeners "$listeners" --loaders "${loaders:-6}" \
            --build "$build_dir" --out "$out/p$k" "${flags[@]}" || echo "the run with $k process(es) failed" >&2
    done
    {
        echo "Talvor realm scaling, $scaling bots split evenly over 1, 2 and 3 processes ($kind), ${seconds}s measured each"
        for k in 1 2 3; do
            echo
            echo "== $k process(es)"
            sed -n '/^== per process/,$p' "$out/p$k/summary.txt" 2>/dev/null || echo "(no summary)"
        done
    } >"$out/scaling.txt"
    cat "$out/scaling.txt"
    echo "scaling folder: $out"
    exit 0
fi

case "$processes" in ''|*[!0-9]*) echo "--processes takes a number" >&2; exit 2 ;; esac
[ "$processes" -ge 1 ] || { echo "--processes must be at least 1" >&2; exit 2; }
bots="${bots:-$((500 * processes))}"
loaders="${loaders:-$processes}"
[ $((loaders % processes)) = 0 ] || echo "note: $loaders load tests do not split evenly over $processes processes" >&2
if [ "$ws" = 0 ] && [ $(( (bots + processes - 1) / processes + listeners + 1 )) -gt 256 ]; then
    echo "note: an ENet server takes at most 256 connections; $bots bots and the probe's $((listeners + 1)) players a process exceed it" >&2
fi
[ "$bots" -ge "$processes" ] || { echo "--bots must be at least the number of processes" >&2; exit 2; }
out="${out:-$root/build/realm-bench/$(date -u +%Y%m%dT%H%M%SZ)-$kind-${processes}x$((bots / processes))}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# --- programs -----------------------------------------------------------------------------
if [ ! -x "$build_dir/talvor" ] || [ ! -x "$build_dir/talvor-directory-service" ] || [ ! -x "$build_dir/bench/talvor-realm-probe" ]; then
    bash "$root/scripts/setup.sh" --server-only
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVOR_CLIENT=OFF \
            -DTALVOR_TESTS=OFF -DTALVOR_BENCH=ON >/dev/null
    fi
    cmake --build "$build_dir" -j 4 --target talvor talvor-directory-service talvor-realm-probe >/dev/null
fi
binary="$build_dir/talvor"
probe="$build_dir/bench/talvor-realm-probe"

# Every bot holds a socket of its own.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

realm_pid=""
bots_pids=()
cleanup() {
    for p in "${bots_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${bots_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    bots_pids=()
    if [ -n "$realm_pid" ]; then
        kill -TERM "$realm_pid" 2>/dev/null || true
        wait "$realm_pid" 2>/dev/null || true
        realm_pid=""
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
realm_args=(--processes "$processes" --no-client --no-build --build "$build_dir" --data "$out/realm" --quiet)
[ "$ws" = 1 ] && realm_args+=(--ws)
rm -f "$out/realm/realm.env"
bash "$root/scripts/realm_local.sh" "${realm_args[@]}" >"$out/realm.log" 2>&1 &
realm_pid=$!
for _ in $(seq 1 600); do
    [ -f "$out/realm/realm.env" ] && break
    kill -0 "$realm_pid" 2>/dev/null || { echo "the realm did not start:" >&2; cat "$out/realm.log" >&2; exit 1; }
    sleep 0.1
done
[ -f "$out/realm/realm.env" ] || { echo "the realm did not start in 60 s" >&2; exit 1; }
# shellcheck disable=SC1091
source "$out/realm/realm.env"

varz() {  # in_msgs out_msgs in_bytes out_bytes of the bus so far
    curl -s --max-time 2 "$NATS_MONITOR_URL/varz" |
        python3 -c 'import json, sys; v = json.load(sys.stdin); print(v["in_msgs"], v["out_msgs"], v["in_bytes"], v["out_bytes"])'
}

# --- bots: load-test processes dealt in turn to the server processes --------------------
mkdir -p "$out/bots-data"
next=1
counts=()
for j in $(seq 0 $((loaders - 1))); do
    c=$(( bots / loaders + (j < bots % loaders ? 1 : 0) ))
    counts+=("$c")
    url="${REALM_URLS[$((j % processes))]}"
    if [ "$ws" = 1 ]; then
        target=("--address=$url")
    else
        target=("--address=${url%:*}" "--port=${url##*:}")
    fi
    args=(--client "--loadtest=$c" "${target[@]}")
    echo "bots $((j + 1)): TLV_LOADTEST_FIRST_BOT=$next $binary ${args[*]}" >>"$out/commands.txt"
    XDG_DATA_HOME="$out/bots-data" TLV_LOADTEST_FIRST_BOT="$next" env -u DISPLAY -u WAYLAND_DISPLAY \
        "$binary" "${args[@]}" >"$out/bots.$((j + 1)).log" 2>"$out/bots.$((j + 1)).err" &
    bots_pids+=($!)
    next=$((next + c))
done
# The load tests of server process k (1-based).
loaders_of() {
    local j
    for j in $(seq "$1" "$processes" "$loaders"); do echo "$j"; done
}

# The bots start at 10 a second in each load test; the span begins once every one is in.
all_in() {
    local j last
    for j in $(seq 1 "$loaders"); do
        last="$(grep -o 'çevrimiçi [0-9]*/[0-9]*' "$out/bots.$j.log" 2>/dev/null | tail -1 | cut -d' ' -f2)"
        [ -n "$last" ] && [ "${last%/*}" = "${counts[$((j - 1))]}" ] || return 1
    done
}
ramp_limit=$(( counts[0] / 10 + 60 ))
ramp_start="$(date +%s)"
until all_in; do
    for p in "${bots_pids[@]}"; do kill -0 "$p" 2>/dev/null || { echo "a load test ended early" >&2; exit 1; }; done
    [ $(($(date +%s) - ramp_start)) -lt "$ramp_limit" ] || { echo "not every bot was in after ${ramp_limit}s" >&2; break; }
    sleep 1
done
ramp=$(($(date +%s) - ramp_start))
echo "every bot in after ${ramp}s; measuring ${seconds}s" >&2

# --- the measured span --------------------------------------------------------------------
# Lines already written, so that the summary reads only the span's.
server_from=()
bots_from=()
for k in $(seq 1 "$processes"); do server_from[$k]="$(wc -l <"$out/realm/logs/s$k.log")"; done
for j in $(seq 1 "$loaders"); do bots_from[$j]="$(wc -l <"$out/bots.$j.log")"; done
bus_start="$(varz)"
t_start="$(date +%s.%N)"
probe_status=0
if [ "$processes" -ge 2 ]; then
    servers="$(IFS=,; echo "${REALM_URLS[*]}")"
    echo "probe: $probe --servers=$servers --bots=$bots --listeners=$listeners --lines=$seconds" >>"$out/commands.txt"
    XDG_DATA_HOME="$out/bots-data" "$probe" "--servers=$servers" "--bots=$bots" "--listeners=$listeners" \
        "--lines=$seconds" --interval=1 >"$out/probe.log" 2>&1 || probe_status=$?
    # The probe's players left at its end; the rest of the span is the bots alone.
else
    sleep "$seconds"
fi
t_end="$(date +%s.%N)"
bus_end="$(varz)"
load_end="$(cut -d' ' -f1-3 /proc/loadavg)"
cleanup

# --- summary ------------------------------------------------------------------------------
span="$(awk -v a="$t_end" -v b="$t_start" 'BEGIN { printf "%.1f", a - b }')"
{
    echo "Talvor realm benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "$processes server process(es), $([ "$ws" = 1 ] && echo "WebSocket (ws://)" || echo ENet), $bots load-test bots from $loaders load test(s) (${counts[*]}), every bot in after ${ramp}s, ${span}s measured"
    echo "machine: $(nproc) CPUs, $(awk '/^model name/ { $1=$2=$3=""; print; exit }' /proc/cpuinfo | sed 's/^ *//')"
    echo "load average (1, 5, 15 min): $load_start at the start, $load_end at the end"
    echo
    if [ "$processes" -ge 2 ]; then
        echo "== probe (exit status $probe_status)"
        cat "$out/probe.log"
        echo
    fi
    echo "== per process"
    for k in $(seq 1 "$processes"); do
        echo "process $k (${REALM_URLS[$((k - 1))]}):"
        tail -n +"$((server_from[k] + 1))" "$out/realm/logs/s$k.log" | grep '^\[Durum\]' | sed 's/^/  /' || echo "  (no [Durum] line in the span)"
        for j in $(loaders_of "$k"); do
            tail -n +"$((bots_from[j] + 1))" "$out/bots.$j.log" | awk -v j="$j" '
                /^\[Yük\] çevrimiçi / {
                    n++
                    line = $0; sub(/.*FPS /, "", line); fps = line + 0
                    if (n == 1 || fps < low) low = fps
                    split($3, o, "/"); online = o[1] "/" o[2]
                }
                END { if (n) printf "  load test %d: %s online at the end, lowest FPS %d over %d reports", j, online, low, n }'
            awk '/^\[Yük\] çevrimiçi / { line = $0; sub(/.*düzeltme /, "", line); c += line + 0 } END { printf ", %d corrections in the whole run\n", c }' "$out/bots.$j.log"
            grep -h 'hatalar' "$out/bots.$j.log" | tail -1 | sed 's/^/  /' || true
        done
    done
    echo "bus (nats-server /varz over ${span}s):"
    python3 - "$bus_start" "$bus_end" "$span" <<'PY'
import sys
a = [float(x) for x in sys.argv[1].split()]
b = [float(x) for x in sys.argv[2].split()]
s = float(sys.argv[3])
print("  in %.1f msgs/s (%.1f KB/s), out %.1f msgs/s (%.1f KB/s)" %
      ((b[0] - a[0]) / s, (b[2] - a[2]) / s / 1024, (b[1] - a[1]) / s, (b[3] - a[3]) / s / 1024))
PY
    echo
    echo "== error output of the load tests (first lines; the servers' are in realm/logs)"
    for j in $(seq 1 "$loaders"); do head -3 "$out/bots.$j.err" | sed "s/^/bots $j: /"; done
} >"$out/summary.txt"
cat "$out/summary.txt"
echo "summary folder: $out"
exit "$probe_status"
