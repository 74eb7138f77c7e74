#!/usr/bin/env bash
# The operators' chaos suite: a Release server on loopback under faults and abuse, with 100
# playing bots as the witnesses. Not part of CI. Each scenario prints what held.
#
#   bench/chaos/run.sh SCENARIO... [--bots N] [--seconds S] [--binary PATH] [--out DIR]
#
#   baseline          the bots alone, for the figures to compare with
#   flood4, flood40   4 / 40 WebSocket connections that never log in, sending 1-8-byte messages
#                     as fast as they can
#   flood4r           the same 4, each replaced at once when the server closes it
#   garbage           8 TCP connections sending random bytes without a WebSocket handshake
#   silent            1,500 silent TCP connections against a server whose open-files limit is 1,024
#   exhaust           the same against a limit only 40 above what the bots hold, so that accepting
#                     runs out of descriptors
#   spray             wrong-password logins over distinct unregistered names (from ::1, the
#                     bots use 127.0.0.1) at --rate R a second (default 1000), --count N (30000),
#                     then a lock-out check
#   kill              SIGKILL of a playing server at random moments (--rounds N, default 10);
#                     after each, every record file must parse and no temporary file may remain
#   store-stop        a record service holding one upload for 20 s, SIGTERM 2 s into the hold;
#                     the final document must reach it, with every bot's position, within the wait
#
# Figures and how to read them: docs/reliability.md. Everything stays on 127.0.0.1 and ::1.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

scenarios=()
bots=100
seconds=60
binary=""
out=""
rate=1000
count=30000
rounds=10
while [ $# -gt 0 ]; do
    case "$1" in
        --bots) bots="$2"; shift 2 ;;
        --seconds) seconds="$2"; shift 2 ;;
        --binary) binary="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --rate) rate="$2"; shift 2 ;;
        --count) count="$2"; shift 2 ;;
        --rounds) rounds="$2"; shift 2 ;;
        -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) scenarios+=("$1"); shift ;;
    esac
done
[ ${#scenarios[@]} -gt 0 ] || { sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
out="${out:-$here/results/$(date -u +%Y%m%dT%H%M%SZ)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

if [ -z "$binary" ]; then
    build="$root/build/load"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVOR_CLIENT=OFF \
        -DTALVOR_TESTS=OFF -DTALVOR_BENCH=OFF >/dev/null
    cmake --build "$build" --target talvor talvor-record-service -j3 >/dev/null
    binary="$build/talvor"
fi
record_service="$(dirname "$binary")/talvor-record-service"
[ -x "$binary" ] || { echo "no program at $binary" >&2; exit 1; }

free_port() {
    python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::", 0)); print(s.getsockname()[1])'
}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# start_server DIR [ulimit-n] [env...]: a WebSocket server with its data in DIR/data.
start_server() {
    local dir="$1" limit="${2:-}"
    mkdir -p "$dir/data"
    port="$(free_port)"
    (
        export XDG_DATA_HOME="$dir/data"
        [ -n "$limit" ] && ulimit -n "$limit"
        exec "$binary" --server --ws "--port=$port"
    ) >>"$dir/server.log" 2>>"$dir/server.err" &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 1 100); do
        grep -q '^\[Sunucu\]' "$dir/server.log" 2>/dev/null && return 0
        kill -0 "$server_pid" 2>/dev/null || { echo "server ended early" >&2; cat "$dir/server.err" >&2; return 1; }
        sleep 0.1
    done
}

start_bots() {
    local dir="$1"
    XDG_DATA_HOME="$dir/bots" "$binary" --client "--loadtest=$bots" "--address=ws://127.0.0.1:$port" \
        >"$dir/bots.log" 2>"$dir/bots.err" &
    bots_pid=$!
    pids+=("$bots_pid")
    sleep $(( (bots + 9) / 10 + 6 ))  # ramp, then the first full report
}

cpu_seconds() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || { echo 0; return; }
    stat="${stat##*) }"
    echo "$stat" | awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($12 + $13) / t }'
}

# CPU of a span as a share of one core: cpu_share BEFORE AFTER SECONDS.
cpu_share() {
    awk -v a="$1" -v b="$2" -v s="$3" 'BEGIN { printf "%.0f %%", 100 * (b - a) / s }'
}

# Ends a scenario's server and bots.
stop_all() {
    kill "$bots_pid" "$server_pid" 2>/dev/null || true
    wait "$bots_pid" "$server_pid" 2>/dev/null || true
}

# Bot reports and status lines after line marks: the witnesses' view of an attack.
witness() {
    local dir="$1" bots_from="$2" server_from="$3"
    echo "  bots' snapshots a second (per bot, each 5 s report during the attack):"
    { tail -n +"$bots_from" "$dir/bots.log" | grep '^\[Yük\] çevrimiçi' || true; } |
        sed 's/.*çevrimiçi \([0-9/]*\).*(\([0-9.]*\) paket\/s).*/\1 \2/' |
        awk '{ printf "    online %s, %s/s\n", $1, $2; if (min == "" || $2 < min) min = $2 }
             END { printf "  lowest: %s snapshots a second\n", (min == "" ? "none" : min) }'
    # Entries of players seen walking all through the gap: a tick lost on the way shows as a gap
    # of three ticks (150 ms) or more, whatever the walkers' own send rate.
    echo "  walking players' snapshots (per bot, each 5 s report during the attack):"
    { tail -n +"$bots_from" "$dir/bots.log" | grep '^\[Yük\]   yürüyen oyuncudan snapshot' || true; } |
        sed 's/.*snapshot \([0-9.]*\)\/s (en düşük bot \([0-9.-]*\).*en uzun ara \([0-9]*\) ms.* ara \([0-9]*\)$/\1 \2 \3 \4/' |
        awk '{ printf "    %s/s, lowest bot %s/s, longest gap %s ms, gaps of 150 ms and more %s\n", $1, $2, $3, $4
               if (min == "" || $1 < min) min = $1
               if ($2 != "-" && (low == "" || $2 < low)) low = $2
               if ($3 > gap) gap = $3
               late += $4; n++ }
             END { if (n) printf "  walking players: lowest %s/s, lowest bot %s/s, longest gap %d ms, %d gaps of 150 ms and more in %d reports\n", min, (low == "" ? "-" : low), gap, late, n
                   else print "  walking players: no report" }'
    local lines
    lines="$(tail -n +"$server_from" "$dir/server.log" | grep -c '^\[Durum\]' || true)"
    echo "  status lines during the attack: $lines"
    { tail -n +"$server_from" "$dir/server.log" | grep '^\[Durum\]' || true; } | tail -2 | sed 's/^/    /'
}

scenario_flood() {
    local n="$1" mode="$2" dir="$out/$3" more="${4:-}"
    mkdir -p "$dir"
    start_server "$dir"
    start_bots "$dir"
    local b s c0 c1
    b=$(( $(wc -l <"$dir/bots.log") + 1 ))
    s=$(( $(wc -l <"$dir/server.log") + 1 ))
    c0="$(cpu_seconds "$server_pid")"
    python3 "$here/attack.py" "$mode" --host ::1 --port "$port" --connections "$n" --seconds "$seconds" $more |
        tee "$dir/attack.txt"
    c1="$(cpu_seconds "$server_pid")"
    echo "== $3: $n connections, $mode, $seconds s, $bots bots"
    witness "$dir" "$b" "$s"
    echo "  server CPU during the attack: $(cpu_share "$c0" "$c1" "$seconds")"
    echo "  closed for misbehaving: $(grep -c 'kapatıldı' "$dir/server.log" || true) log lines"
    stop_all
}

scenario_baseline() {
    local dir="$out/baseline"
    mkdir -p "$dir"
    start_server "$dir"
    start_bots "$dir"
    local b s c0 c1
    b=$(( $(wc -l <"$dir/bots.log") + 1 ))
    s=$(( $(wc -l <"$dir/server.log") + 1 ))
    c0="$(cpu_seconds "$server_pid")"
    sleep "$seconds"
    c1="$(cpu_seconds "$server_pid")"
    echo "== baseline: $bots bots, $seconds s, nothing else"
    witness "$dir" "$b" "$s"
    echo "  server CPU: $(cpu_share "$c0" "$c1" "$seconds")"
    stop_all
}

scenario_silent() {
    local name="${1:-silent}" limit="${2:-1024}"
    local dir="$out/$name"
    mkdir -p "$dir"
    start_server "$dir" "$limit"
    echo "  server open-files limit: $(awk '/Max open files/ { print $4 " soft, " $5 " hard" }' "/proc/$server_pid/limits")"
    start_bots "$dir"
    local b s c0 c1
    b=$(( $(wc -l <"$dir/bots.log") + 1 ))
    s=$(( $(wc -l <"$dir/server.log") + 1 ))
    c0="$(cpu_seconds "$server_pid")"
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    python3 "$here/attack.py" silent --host ::1 --port "$port" --connections 1500 --seconds "$seconds" | tee "$dir/attack.txt"
    c1="$(cpu_seconds "$server_pid")"
    echo "== $name: 1500 silent TCP connections, limit $limit, $seconds s, $bots bots"
    witness "$dir" "$b" "$s"
    echo "  server CPU during the attack: $(cpu_share "$c0" "$c1" "$seconds")"
    echo "  server open files at the end: $(ls "/proc/$server_pid/fd" | wc -l)"
    grep -m1 'tanımlayıcı' "$dir/server.err" | sed 's/^/  logged: /' || true
    stop_all
}

scenario_spray() {
    local dir="$out/spray"
    mkdir -p "$dir"
    start_server "$dir"
    start_bots "$dir"
    local b s c0 c1 r0 r1 t0 t1
    b=$(( $(wc -l <"$dir/bots.log") + 1 ))
    s=$(( $(wc -l <"$dir/server.log") + 1 ))
    c0="$(cpu_seconds "$server_pid")"
    r0="$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")"
    t0="$(date +%s.%N)"
    python3 "$here/attack.py" spray --host ::1 --port "$port" --count "$count" --rate "$rate" --connections 48 |
        tee "$dir/attack.txt"
    t1="$(date +%s.%N)"
    c1="$(cpu_seconds "$server_pid")"
    r1="$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")"
    echo "== spray: $count wrong passwords at up to $rate/s, $bots bots"
    witness "$dir" "$b" "$s"
    echo "  server CPU during the spray: $(awk -v a="$c0" -v b="$c1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.0f %% of one core", 100 * (b - a) / (t1 - t0) }')"
    echo "  server resident memory: $r0 KB before, $r1 KB after"
    python3 "$here/lockcheck.py" --host 127.0.0.1 --port "$port" | sed 's/^/  /'
    stop_all
}

check_files() {
    python3 - "$1" <<'PY'
import json, pathlib, sys
root = pathlib.Path(sys.argv[1])
bad, tmp, n = [], [], 0
for p in root.rglob("*"):
    if p.name.endswith(".tmp"):
        tmp.append(str(p))
    elif p.suffix == ".json" and p.is_file():
        n += 1
        try:
            json.loads(p.read_text())
        except Exception as e:
            bad.append(f"{p}: {e}")
print(f"{n} record files parse" if not bad else "DAMAGED: " + "; ".join(bad[:3]),
      f"| {len(tmp)} temporary files left" + (" (" + ", ".join(tmp[:2]) + ")" if tmp else ""))
PY
}

scenario_kill() {
    local dir="$out/kill"
    mkdir -p "$dir"
    start_server "$dir"
    start_bots "$dir"
    echo "== kill: $rounds rounds of SIGKILL in play, $bots bots"
    for r in $(seq 1 "$rounds"); do
        sleep "$(python3 -c 'import random; print(round(random.uniform(3, 12), 2))')"
        kill -KILL "$server_pid"
        wait "$server_pid" 2>/dev/null || true
        echo "  round $r: $(check_files "$dir/data/talvor/server_data")"
        # Bots do not reconnect: a fresh load test logs them into their characters again.
        kill "$bots_pid" 2>/dev/null || true
        wait "$bots_pid" 2>/dev/null || true
        (
            export XDG_DATA_HOME="$dir/data"
            exec "$binary" --server --ws "--port=$port"
        ) >>"$dir/server.log" 2>>"$dir/server.err" &
        server_pid=$!
        pids+=("$server_pid")
        sleep 1
        start_bots "$dir"
        echo "    back in play: $(grep '^\[Yük\] çevrimiçi' "$dir/bots.log" | tail -1 | sed 's/.*çevrimiçi \([0-9/]*\).*/\1/') bots online"
    done
    { grep '\[DB\].*yüklendi' "$dir/server.log" || true; } | tail -1 | sed 's/^/  last start: /'
    stop_all
}

scenario_store_stop() {
    local dir="$out/store-stop"
    mkdir -p "$dir/data"
    [ -x "$record_service" ] || { echo "no record service at $record_service" >&2; return 1; }
    TLV_API_TOKEN=chaos-token "$record_service" --port 0 >"$dir/service.log" 2>&1 &
    local service_pid=$!
    pids+=("$service_pid")
    for _ in $(seq 1 50); do grep -q 'Dinleniyor' "$dir/service.log" && break; sleep 0.1; done
    local sport
    sport="$(sed -n 's/.*Dinleniyor: 127.0.0.1:\([0-9]*\).*/\1/p' "$dir/service.log" | head -1)"
    local url="http://127.0.0.1:$sport"
    port="$(free_port)"
    (
        export XDG_DATA_HOME="$dir/data" TLV_API_URL="$url" TLV_API_TOKEN=chaos-token
        exec "$binary" --server --ws "--port=$port"
    ) >"$dir/server.log" 2>"$dir/server.err" &
    server_pid=$!
    pids+=("$server_pid")
    sleep 2
    local saved_bots="$bots"
    bots=20
    start_bots "$dir"
    bots="$saved_bots"
    # Hold the next upload for 20 s (past the 15 s request time-out), then stop 2 s into it.
    curl -s -H "Authorization: Bearer chaos-token" -X POST "$url/control" \
        -d '{"rules": [{"method": "PUT", "path": "/db", "count": 1, "delay_ms": 20000}]}' >/dev/null
    # A registration makes the server upload at once: that upload is the one held.
    (cd "$here" && python3 -c "import lockcheck; print('  upload provoked by a registration:', lockcheck.auth('127.0.0.1', $port, 'tetik', 'dogru-sifre-1', True))")
    python3 - "$url" <<'PY'
import json, sys, time, urllib.request
url = sys.argv[1]
def state():
    req = urllib.request.Request(url + "/control", headers={"Authorization": "Bearer chaos-token"})
    return json.load(urllib.request.urlopen(req))
# Wait until the held upload has arrived (it is logged with no status yet).
for _ in range(400):
    if any(r["method"] == "PUT" and r["status"] is None for r in state()["requests"]):
        break
    time.sleep(0.05)
PY
    sleep 2
    local t0 t1 status=0
    # The stop comes while the bots play: the server's save at the stop holds their positions.
    t0="$(date +%s.%N)"
    kill -TERM "$server_pid"
    wait "$server_pid" || status=$?
    t1="$(date +%s.%N)"
    kill "$bots_pid" 2>/dev/null || true
    wait "$bots_pid" 2>/dev/null || true
    echo "== store-stop: one upload held 20 s, SIGTERM 2 s into it, 20 bots"
    echo "  server exit status $status after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s"
    python3 - "$url" "$dir/bots.log" <<'PY'
import json, sys, urllib.request
url = sys.argv[1]
req = urllib.request.Request(url + "/control", headers={"Authorization": "Bearer chaos-token"})
st = json.load(urllib.request.urlopen(req))
doc = json.loads(st["document"]) if st["document"] else {"characters": {}}
chars = doc["characters"]
seen = sorted(c.get("last_seen", "") for c in chars.values())
fresh = [s for s in seen if s and s == seen[-1]]
print(f"  stored document: {len(chars)} characters; {len(fresh)} with the newest last_seen ({seen[-1] if seen else '-'})")
puts = [r for r in st["requests"] if r["method"] == "PUT"]
print(f"  uploads: {len(puts)}, statuses {[r['status'] for r in puts][-4:]}")
PY
    { grep -h '\[Bulut\]' "$dir/server.log" "$dir/server.err" || true; } | tail -3 | sed 's/^/  /'
    sleep 19  # let the held upload end, then look again: it must not replace the newest
    python3 - "$url" <<'PY'
import json, sys, urllib.request
req = urllib.request.Request(sys.argv[1] + "/control", headers={"Authorization": "Bearer chaos-token"})
st = json.load(urllib.request.urlopen(req))
doc = json.loads(st["document"]) if st["document"] else {"characters": {}}
seen = sorted(c.get("last_seen", "") for c in doc["characters"].values())
print(f"  after the held upload ended: newest last_seen {seen[-1] if seen else '-'}, {seen.count(seen[-1]) if seen else 0} characters with it")
PY
    kill "$service_pid" 2>/dev/null || true
}

for sc in "${scenarios[@]}"; do
    case "$sc" in
        baseline) scenario_baseline ;;
        flood4) scenario_flood 4 tiny flood4 ;;
        flood40) scenario_flood 40 tiny flood40 ;;
        flood4r) scenario_flood 4 tiny flood4r --reconnect ;;
        garbage) scenario_flood 8 garbage garbage ;;
        silent) scenario_silent ;;
        exhaust) scenario_silent exhaust $(( bots + 40 )) ;;
        spray) scenario_spray ;;
        kill) scenario_kill ;;
        store-stop) scenario_store_stop ;;
        *) echo "unknown scenario: $sc" >&2; exit 2 ;;
    esac
done 2>&1 | tee -a "$out/summary.txt"
echo "results: $out"
