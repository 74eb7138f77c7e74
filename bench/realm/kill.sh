#!/usr/bin/env bash
# A process of the realm lost under load: three `talvor --server --ws` processes on one private
# PostgreSQL and one private nats-server, the directory in realm mode, and bots that log in
# through the directory and come back through it when their link is lost. Once every bot is in
# the world, one process is killed with SIGKILL; the script measures how long until every bot
# of that process is back in the world (on a live process), checks that no bot of the other
# processes lost its link or was corrected, then stops everything and checks the database:
# one character per bot account, none missing, none doubled, no lease left behind.
#
#   bench/realm/kill.sh [--binary PATH] [--bots N] [--procs K] [--victim I] [--settle S] [--keep]
#
#   --binary PATH  the talvor program (default build/rel/talvor); talvor-directory-service is
#                  taken from beside it
#   --bots N       bots per process (default 100): one load-test process of K × N bots
#   --procs K      server processes (default 3; at least 2)
#   --victim I     which process is killed, 1 … K (default 2)
#   --settle S     seconds all bots stay in the world before the kill (default 10)
#   --limit S      seconds the lost bots have to come back (default 60)
#   --keep         keep the temporary folder (its path is printed)
#
# Everything lives in one temporary folder: the database's data and socket (no TCP listener),
# nats-server's log, each process's data and output. Only loopback is used. It stops what it
# started, by process id, and deletes the folder. Exit status 0 when every lost bot came back
# within the limit and the database checks hold.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
binary="$root/build/rel/talvor"
bots=100
procs=3
victim=2
settle=10
limit=60
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary="$2"; shift 2 ;;
        --binary=*) binary="${1#*=}"; shift ;;
        --bots) bots="$2"; shift 2 ;;
        --bots=*) bots="${1#*=}"; shift ;;
        --procs) procs="$2"; shift 2 ;;
        --procs=*) procs="${1#*=}"; shift ;;
        --victim) victim="$2"; shift 2 ;;
        --victim=*) victim="${1#*=}"; shift ;;
        --settle) settle="$2"; shift 2 ;;
        --settle=*) settle="${1#*=}"; shift ;;
        --limit) limit="$2"; shift 2 ;;
        --limit=*) limit="${1#*=}"; shift ;;
        --keep) keep=1; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
directory_service="$(dirname "$binary")/talvor-directory-service"
[ -x "$binary" ] || { echo "no program at $binary (build it: cmake --build build/rel)" >&2; exit 2; }
[ -x "$directory_service" ] || { echo "no directory service at $directory_service" >&2; exit 2; }
[ "$procs" -ge 2 ] && [ "$victim" -ge 1 ] && [ "$victim" -le "$procs" ] || { echo "bad --procs/--victim" >&2; exit 2; }
pgbin=/usr/lib/postgresql/15/bin
[ -x "$pgbin/initdb" ] || { echo "PostgreSQL 15 is not installed (package postgresql)" >&2; exit 2; }
nats_server="$(command -v nats-server || true)"
[ -n "$nats_server" ] || nats_server=/usr/sbin/nats-server
[ -x "$nats_server" ] || { echo "nats-server is not installed (package nats-server)" >&2; exit 2; }

dir="$(mktemp -d /tmp/talvor_realmkill_XXXXXX)"
chmod 755 "$dir"
mkdir "$dir/data" "$dir/run"
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir/data" "$dir/run"
    as_pg=(runuser -u postgres --)
fi
pids=()
stop_pid() {  # pid, signal: waits up to 20 s, then kills it
    local pid="$1" sig="$2" n=0
    kill -0 "$pid" 2>/dev/null || return 0
    kill "-$sig" "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 200 ]; do sleep 0.1; n=$((n + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    for pid in "${pids[@]}"; do stop_pid "$pid" TERM; done
    "${as_pg[@]}" "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    if [ "$keep" = 1 ]; then echo "kept: $dir" >&2; else rm -rf "$dir"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Waits until FILE has a line matching REGEX (at most SECONDS).
wait_line() {
    local file="$1" regex="$2" seconds="$3" n=0
    while ! grep -qE "$regex" "$file" 2>/dev/null; do
        sleep 0.1
        n=$((n + 1))
        [ $n -lt $((seconds * 10)) ] || { echo "timed out waiting for '$regex' in $file" >&2; tail -5 "$file" >&2; return 1; }
    done
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $procs processes × $bots bots" >&2

# PostgreSQL: a Unix socket in the folder, no TCP.
"${as_pg[@]}" "$pgbin/initdb" -D "$dir/data" -A trust -U talvor -E UTF8 --locale=C >"$dir/initdb.log"
"${as_pg[@]}" "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w \
    -o "-k $dir/run -c listen_addresses=" start >/dev/null
db_url="host=$dir/run user=talvor dbname=postgres"
psql_() { psql -X -q -At -v ON_ERROR_STOP=1 "$db_url" -c "$1"; }

nats_port="$(free_port)"
"$nats_server" -a 127.0.0.1 -p "$nats_port" -l "$dir/nats.log" &
pids+=($!)
nats_url="nats://127.0.0.1:$nats_port"
wait_line "$dir/nats.log" "Server is ready" 10

# The processes, one after another so that the first makes the tables alone.
ports=()
server_pids=()
for ((k = 1; k <= procs; k++)); do
    port="$(free_port)"
    ports+=("$port")
    mkdir -p "$dir/home$k"
    env -u TLV_API_URL -u TLV_API_TOKEN -u TLV_PUBLIC_URL -u DISPLAY -u WAYLAND_DISPLAY \
        XDG_DATA_HOME="$dir/home$k" TLV_DATABASE_URL="$db_url" TLV_NATS_URL="$nats_url" \
        TLV_LAYER_OFFSET=$(((k - 1) * 100)) \
        "$binary" --server --ws "--port=$port" >"$dir/server$k.log" 2>&1 &
    pids+=($!)
    server_pids+=($!)
    wait_line "$dir/server$k.log" "portunda dinleniyor" 30
done

directory_port="$(free_port)"
TLV_NATS_URL="$nats_url" "$directory_service" --port "$directory_port" --nats >"$dir/directory.log" 2>&1 &
pids+=($!)
wait_line "$dir/directory.log" "Mesaj yoluna bağlanıldı" 10
directory_url="http://127.0.0.1:$directory_port/adres"
n=0
until [ "$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "$directory_url")" = 200 ]; do
    sleep 0.2; n=$((n + 1)); [ $n -lt 50 ] || { echo "the directory names no process" >&2; exit 1; }
done

total=$((procs * bots))
env -u DISPLAY -u WAYLAND_DISPLAY "$binary" --client "--loadtest=$total" --loadtest-reconnect \
    "--loadtest-directory=$directory_url" "--address=ws://127.0.0.1:1" >"$dir/bots.log" 2>&1 &
bots_pid=$!
pids+=($bots_pid)
started="$(now)"
wait_line "$dir/bots.log" "çevrimiçi $total/$total " $((total / 10 + 60))
echo "all $total bots in the world after $(elapsed "$(now)" "$started") s" >&2
sleep "$settle"

victim_url="ws://127.0.0.1:${ports[$((victim - 1))]}"
# The bots of the victim, as the latest report counts them.
lost="$(grep -a "sunucular" "$dir/bots.log" | tail -1 | grep -oE "$victim_url [0-9]+" | awk '{ print $2 }' || true)"
lost="${lost:-0}"
spread="$(grep -a "sunucular" "$dir/bots.log" | tail -1 | sed -e 's/^\[Yük\]   sunucular //' -e 's/ | dizin.*//' || true)"
lines_before="$(wc -l <"$dir/bots.log")"
killed_at="$(now)"
kill -KILL "${server_pids[$((victim - 1))]}"
echo "SIGKILL of process $victim ($victim_url) with $lost bots; spread before: $spread" >&2

# Back: every link lost has returned, all bots are online again and none is on the victim.
back=0
report=""
links=0
returns=0
deadline=$(awk -v a="$killed_at" -v l="$limit" 'BEGIN { printf "%d", a + l + 6 }')
while [ "$(date +%s)" -lt "$deadline" ]; do
    sleep 1
    report="$(tail -n +"$((lines_before + 1))" "$dir/bots.log" | grep -a "bağlantısı kopan" | tail -1 || true)"
    online="$(tail -n +"$((lines_before + 1))" "$dir/bots.log" | grep -a "çevrimiçi" | tail -1 || true)"
    [ -n "$report" ] || continue
    links="$(sed -E 's/.*kopan ([0-9]+).*/\1/' <<<"$report")"
    returns="$(sed -E 's/.*dönen ([0-9]+).*/\1/' <<<"$report")"
    if [ "$links" -ge "$lost" ] && [ "$returns" -ge "$links" ] && grep -q "çevrimiçi $total/$total " <<<"$online"; then
        back=1
        break
    fi
done
tail_lines="$(tail -n +"$((lines_before + 1))" "$dir/bots.log")"
last_return="$(sed -E 's/.*son dönüş ([^ ]+).*/\1/' <<<"$report")"
status=0
if [ "$back" = 1 ]; then
    took="$(elapsed "$(date -u -d "$last_return" +%s.%N)" "$killed_at")"
else
    took="not all back"
    status=1
fi
corrections="$(grep -a "çevrimiçi" <<<"$tail_lines" | grep -oE "düzeltme [0-9]+" | awk '{ s += $2 } END { print s + 0 }' || true)"
failures="$(grep -a "çevrimiçi" <<<"$tail_lines" | grep -c "hatalar" || true)"
longest_login="$(grep -a "giriş [0-9]" <<<"$tail_lines" | grep -oE "en uzun [0-9.]+" | awk '{ if ($3 > m) m = $3 } END { printf "%.2f", m + 0 }' || true)"
spread_after="$(grep -a "sunucular" <<<"$tail_lines" | tail -1 | sed -e 's/^\[Yük\]   sunucular //' -e 's/ | dizin.*//' || true)"

# Stop: the bots first, then the live processes save their players.
stop_pid "$bots_pid" TERM
for ((k = 1; k <= procs; k++)); do
    [ "$k" = "$victim" ] || stop_pid "${server_pids[$((k - 1))]}" TERM
done

accounts="$(psql_ "SELECT count(*) FROM accounts")"
characters="$(psql_ "SELECT count(*) FROM characters")"
doubled="$(psql_ "SELECT count(*) FROM (SELECT account FROM characters GROUP BY account HAVING count(*) > 1) d")"
missing="$(psql_ "SELECT count(*) FROM accounts a WHERE NOT EXISTS (SELECT 1 FROM characters c WHERE c.account = a.key)")"
live_leases="$(psql_ "SELECT count(*) FROM account_leases WHERE expires > clock_timestamp()")"

echo "lost links: ${links:-0} (bots on the victim: $lost) | all back after: $took s (limit 20 s) | longest login meanwhile: $longest_login s"
echo "corrections after the kill: $corrections | reports with failures: $failures | spread after: $spread_after"
echo "database: $accounts accounts, $characters characters, $doubled accounts with more than one, $missing with none, $live_leases live leases after the stop"
[ "$links" = "$lost" ] || { echo "a bot of another process lost its link" >&2; status=1; }
[ "$corrections" = 0 ] && [ "$failures" = 0 ] || status=1
[ "$accounts" = "$total" ] && [ "$characters" = "$total" ] && [ "$doubled" = 0 ] && [ "$missing" = 0 ] || status=1
[ "$live_leases" = 0 ] || status=1
if [ "$back" = 1 ] && awk -v t="$took" 'BEGIN { exit !(t > 20) }'; then status=1; fi
exit $status
