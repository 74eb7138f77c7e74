#!/usr/bin/env bash
# The cloud store at scale, end to end on loopback: a realm of ACCOUNTS accounts with two
# characters each stored in the development record service, one Release server on it, NEWCOMERS
# new load-test players registering at once (in processes of 10), SECONDS of play, then SIGTERM.
# Prints the server's "[Durum]" lines (the longest frame of every 30 s), how many players got
# in, the stop's lines and how long it took, and whether the service holds the final document.
#
#   bench/load/cloud_realm.sh [--accounts N] [--newcomers N] [--seconds N] [--build DIR] [--out DIR]
#
# --build names a Release build folder holding talvor and talvor-record-service (default
# build/rel, configured and built there with -j4 when missing). Everything stays on 127.0.0.1.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
accounts=100000
newcomers=60
seconds=150
build="$root/build/rel"
out=""
while [ $# -gt 0 ]; do
    case "$1" in
        --accounts) accounts="$2"; shift 2 ;;
        --newcomers) newcomers="$2"; shift 2 ;;
        --seconds) seconds="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
if [ ! -x "$build/talvor" ] || [ ! -x "$build/talvor-record-service" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVOR_CLIENT=OFF >/dev/null
    cmake --build "$build" --target talvor talvor-record-service -j4 >/dev/null
fi
out="${out:-$here/results/$(date -u +%Y%m%d-%H%M%S)-cloud-realm}"
mkdir -p "$out/data"

free_port() {
    python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

# The realm in the document's shape: accounts with a password record, two characters each.
python3 - "$accounts" "$out/db.json" <<'PY'
import json, sys
n = int(sys.argv[1])
accounts, characters = {}, {}
pw = {"hash": "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODk=", "iterations": 200000,
      "salt": "c2FsdHNhbHRzYWx0c2FsdA=="}
cid = 1
for i in range(n):
    key = f"oyuncu_{i}"
    ids = []
    for c in range(2):
        characters[str(cid)] = {"account": key, "class": i % 4, "created": "2026-12-01T10:00:00", "gender": c % 2,
                                "id": cid, "last_seen": "2026-12-31T21:15:42", "level": 1 + i % 30,
                                "name": f"Kahraman{i}x{c}", "race": i % 2, "rot": 1.25, "x": 12.5 + i % 300,
                                "xp": (i * 37) % 5000, "y": 0.0, "z": -40.75 + c}
        ids.append(cid)
        cid += 1
    accounts[key] = {"characters": ids, "created": "2026-12-01T10:00:00", "last_login": "2026-12-31T21:00:00",
                     "pw": pw, "username": f"Oyuncu_{i}"}
doc = {"accounts": accounts, "characters": characters, "next_char_id": cid, "version": 2}
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(doc, f, indent="\t", sort_keys=True, ensure_ascii=False)
PY
echo "document: $(stat -c %s "$out/db.json") bytes" | tee "$out/summary.txt"

record_port="$(free_port tcp)"
server_port="$(free_port udp)"
cleanup() {
    for p in ${bots_pids:-} ${server_pid:-} ${service_pid:-}; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
"$build/talvor-record-service" --port "$record_port" --token bench-token --file "$out/db.json" \
    >"$out/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 200); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $record_port), 1)" 2>/dev/null && break
    sleep 0.1
done

export XDG_DATA_HOME="$out/data"
start_s=$(date +%s.%N)
TLV_API_URL="http://127.0.0.1:$record_port" TLV_API_TOKEN=bench-token \
    "$build/talvor" --server "--port=$server_port" >"$out/server.log" 2>"$out/server.err" &
server_pid=$!
until grep -q '^\[DB\] Buluttan' "$out/server.log"; do
    kill -0 "$server_pid" 2>/dev/null || { echo "server ended early" >&2; cat "$out/server.err" >&2; exit 1; }
    sleep 0.2
done
echo "loaded after $(python3 -c "print(round($(date +%s.%N) - $start_s, 1))") s: $(grep '^\[DB\] Buluttan' "$out/server.log")" |
    tee -a "$out/summary.txt"

unset TLV_API_URL TLV_API_TOKEN
bots_pids=""
procs=$(( (newcomers + 9) / 10 ))
for j in $(seq 0 $((procs - 1))); do
    count=$(( newcomers - j * 10 < 10 ? newcomers - j * 10 : 10 ))
    TLV_LOADTEST_FIRST_BOT=$(( 1 + j * 10 )) "$build/talvor" --client "--loadtest=$count" \
        "--address=127.0.0.1" "--port=$server_port" >"$out/bots.$j.log" 2>"$out/bots.$j.err" &
    bots_pids="$bots_pids $!"
done
sleep "$seconds"
# The bots' last reports before the stop: how many are in, and what they saw.
for j in $(seq 0 $((procs - 1))); do grep '^\[Yük\]' "$out/bots.$j.log" | tail -3; done >"$out/bots_before_stop.txt"

stop_s=$(date +%s.%N)
kill -TERM "$server_pid"
wait "$server_pid" || true
stop_took=$(python3 -c "print(round($(date +%s.%N) - $stop_s, 1))")
for p in $bots_pids; do kill "$p" 2>/dev/null || true; done
kill "$service_pid" 2>/dev/null || true
wait 2>/dev/null || true

{
    echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "entered the world: $(grep -c ' giriş yaptı (' "$out/server.log" || true)"
    grep '^\[Durum\]' "$out/server.log" || echo "(no status lines)"
    echo "bots online before the stop: $(grep -o 'çevrimiçi [0-9]*/[0-9]*' "$out/bots_before_stop.txt" |
        awk -F'[ /]' '{a += $2; b += $3} END {print a "/" b}')"
    grep -h 'hatalar' "$out/bots_before_stop.txt" | grep -o 'hatalar: .*' | sort | uniq -c || true
    grep '^\[Bulut\]' "$out/server.log" "$out/server.err" | sed 's/^[^:]*://'
    echo "stop took $stop_took s"
    echo "service document: $(stat -c %s "$out/db.json") bytes"
} | tee -a "$out/summary.txt"
