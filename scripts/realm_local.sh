#!/usr/bin/env bash
# A realm of several server processes on loopback, for a developer: a private PostgreSQL and a
# private nats-server, N `talvor --server` processes sharing them, the directory service, and
# (with a display) a client window that finds a process through the directory. Everything
# listens on 127.0.0.1 only; Ctrl+C, SIGTERM, the end of --seconds or closing the window stops
# and removes it all.
#
#   scripts/realm_local.sh [--processes N] [--ws] [--no-client] [--seconds N] [--data DIR]
#                          [--build DIR] [--no-build] [--quiet] [-- WINDOW OPTIONS...]
#
#   --processes N  server processes (default 3); process k numbers its layers from
#                  (k - 1) * 100 + 1 (TLV_LAYER_OFFSET), so "/who" shows K1…, K101…, K201…
#   --ws           the processes listen on WebSocket (the window then logs in through the
#                  directory, which hands clients only ws:// and wss:// addresses); without it
#                  they listen on ENet and the window connects to the first process directly
#   --no-client    no window, even with a display
#   --seconds N    stop by itself after N seconds (default: run until stopped)
#   --data DIR     keep the realm in DIR (the database, each process's data, the logs) and use
#                  it again next time; default: a new temporary folder, removed at the end
#   --build DIR    build folder (default $BUILD_DIR, else build/local); a folder that exists
#                  keeps its own settings
#   --no-build     run what the build folder holds, without building
#   --quiet        the processes' lines go to their logs only, not to the terminal too
#   -- ...         what follows goes to the window's command line (e.g. --autologin=Gezgin)
#
# Once everything listens the addresses are printed, and written as shell assignments to
# DIR/realm.env (REALM_URLS, REALM_ADMIN_PORTS, NATS_URL, NATS_MONITOR_URL, DATABASE_URL,
# DIRECTORY_URL, DIRECTORY_MODE) for scripts that drive the realm (bench/realm/run.sh).
# As root, PostgreSQL runs as the `postgres` user, as the benchmarks and tests do.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

processes=3
ws=0
client=1
seconds=0
data=""
build_dir="${BUILD_DIR:-build/local}"
build=1
quiet=0
client_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --processes) processes="$2"; shift 2 ;;
        --processes=*) processes="${1#*=}"; shift ;;
        --ws) ws=1; shift ;;
        --no-client) client=0; shift ;;
        --seconds) seconds="$2"; shift 2 ;;
        --seconds=*) seconds="${1#*=}"; shift ;;
        --data) data="$2"; shift 2 ;;
        --data=*) data="${1#*=}"; shift ;;
        --build) build_dir="$2"; shift 2 ;;
        --build=*) build_dir="${1#*=}"; shift ;;
        --no-build) build=0; shift ;;
        --quiet) quiet=1; shift ;;
        --) shift; client_args=("$@"); break ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
case "$processes" in ''|*[!0-9]*) echo "--processes takes a number" >&2; exit 2 ;; esac
case "$seconds" in ''|*[!0-9]*) echo "--seconds takes a number" >&2; exit 2 ;; esac
[ "$processes" -ge 1 ] && [ "$processes" -le 50 ] || { echo "--processes must be 1 to 50" >&2; exit 2; }
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || client=0
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac

# --- packages and the build ---------------------------------------------------------------
pg_bin=/usr/lib/postgresql/15/bin
if [ "$build" = 1 ]; then
    bash "$root/scripts/setup.sh"
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOR_TESTS=OFF -DTALVOR_BENCH=OFF
    fi
    cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target talvor talvor-directory-service
elif [ ! -x "$pg_bin/initdb" ] || { ! command -v nats-server >/dev/null 2>&1 && [ ! -x /usr/sbin/nats-server ]; }; then
    bash "$root/scripts/setup.sh" --server-only
fi
binary="$build_dir/talvor"
directory_binary="$build_dir/talvor-directory-service"
for b in "$binary" "$directory_binary"; do
    [ -x "$b" ] || { echo "no program at $b (build it, or drop --no-build)" >&2; exit 1; }
done
nats_binary="$(command -v nats-server || echo /usr/sbin/nats-server)"
[ -x "$nats_binary" ] || { echo "nats-server is not installed (package nats-server)" >&2; exit 1; }
[ -x "$pg_bin/initdb" ] || { echo "PostgreSQL 15 is not installed (package postgresql)" >&2; exit 1; }

# --- folders ------------------------------------------------------------------------------
# A folder given with --data is kept whatever happens; a temporary one goes at the end.
keep=0
[ -n "$data" ] && keep=1
data_ready=0
sock=""
as_pg=()
pids=()
names=()
pg_started=0
stopping=0
stop() {
    [ "$stopping" = 1 ] && return
    stopping=1
    trap - EXIT INT TERM
    # Newest first: the window and the directory, then the servers (each saves its players and
    # drains its writes before it ends), then the bus and the database.
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
    if [ "$pg_started" = 1 ]; then
        "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$data/pg" -m fast -w stop >/dev/null 2>&1 || true
    fi
    [ -n "$sock" ] && rm -rf "$sock"
    [ "$data_ready" = 1 ] || return 0
    if [ "$keep" = 1 ]; then
        echo "realm stopped; kept in $data"
    else
        rm -rf "$data"
        echo "realm stopped and removed"
    fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$keep" = 1 ]; then
    mkdir -p "$data"
    data="$(cd "$data" && pwd)"
else
    data="$(mktemp -d "${TMPDIR:-/tmp}/talvor_realm_XXXXXX")"
fi
data_ready=1
# The database's socket lives in a private folder of its own: a short path (a socket's name has
# a length limit), reachable only by the database's user and root.
sock="$(mktemp -d "${TMPDIR:-/tmp}/talvor_realm_pg_XXXXXX")"
mkdir -p "$data/logs" "$data/pg"
if [ "$(id -u)" -eq 0 ]; then
    # The postgres user must pass through the folders above its own.
    chmod 711 "$data" "$sock"
    touch "$data/logs/postgresql.log"
    chown postgres: "$data/pg" "$sock" "$data/logs/postgresql.log"
    as_pg=(runuser -u postgres --)
fi
chmod 700 "$data/pg"


# Starts a program in the background with its lines in logs/NAME.log (and on the terminal,
# tagged with NAME, unless --quiet); its pid goes to the list that stop() ends.
launch() {
    local name="$1"
    shift
    : >"$data/logs/$name.log"  # each start's log afresh, so that waits read only this one's lines
    if [ "$quiet" = 1 ]; then
        "$@" >>"$data/logs/$name.log" 2>&1 &
    else
        "$@" > >(tee -a "$data/logs/$name.log" | sed -u "s/^/[$name] /") 2>&1 &
    fi
    pids+=($!)
    names+=("$name")
}

# Waits until logs/NAME.log has a line matching the pattern; prints its first capture group's
# text (sed -E) when one is given. Fails when the process ended or after `limit` seconds.
wait_line() {
    local name="$1" pattern="$2" limit="${3:-30}" pid="${pids[${#pids[@]} - 1]}" i
    for ((i = 0; i < limit * 10; i++)); do
        if grep -Eq "$pattern" "$data/logs/$name.log" 2>/dev/null; then
            grep -E "$pattern" "$data/logs/$name.log" | head -1 | sed -E "s/.*$pattern.*/\\1/"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

free_port() {  # tcp or udp
    python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

# --- PostgreSQL ---------------------------------------------------------------------------
if [ ! -f "$data/pg/PG_VERSION" ]; then
    "${as_pg[@]}" "$pg_bin/initdb" -D "$data/pg" -A trust -U talvor -E UTF8 --locale=C >"$data/logs/initdb.log"
fi
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$data/pg" -l "$data/logs/postgresql.log" -w -t 60 \
    -o "-k $sock -c listen_addresses=" start >/dev/null
pg_started=1
if ! psql -X -q -h "$sock" -U talvor -d postgres -At -c "SELECT 1 FROM pg_database WHERE datname = 'talvor'" | grep -q 1; then
    psql -X -q -h "$sock" -U talvor -d postgres -c "CREATE DATABASE talvor" >/dev/null
fi
database_url="host=$sock user=talvor dbname=talvor"

# --- NATS ---------------------------------------------------------------------------------
# A token of this run, so that no other local program can speak on the realm's bus (kick
# players, chat in their names). It stays in files only the script's user reads: the bus's
# configuration and realm.env, and the servers' and the directory's environment; an argument
# would show in every user's process list.
nats_port="$(free_port tcp)"
nats_monitor="$(free_port tcp)"
nats_token="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
(umask 077 && printf 'authorization {\n  token: "%s"\n}\n' "$nats_token" >"$data/nats.conf")
launch nats "$nats_binary" -a 127.0.0.1 -p "$nats_port" -m "$nats_monitor" -c "$data/nats.conf"
wait_line nats "(Server is ready)" 20 >/dev/null || { echo "nats-server did not start (logs/nats.log)" >&2; exit 1; }
nats_url="nats://$nats_token@127.0.0.1:$nats_port"
nats_shown="nats://***@127.0.0.1:$nats_port"

# --- the server processes -----------------------------------------------------------------
urls=()
admin_ports=()
for k in $(seq 1 "$processes"); do
    mkdir -p "$data/process$k"
    if [ "$ws" = 1 ]; then
        port="$(free_port tcp)"
        url="ws://127.0.0.1:$port"
        args=(--ws)
    else
        port="$(free_port udp)"
        url="127.0.0.1:$port"
        args=()
    fi
    admin="$(free_port tcp)"
    launch "s$k" env -u DISPLAY -u WAYLAND_DISPLAY -u TLV_API_URL -u TLV_API_TOKEN \
        XDG_DATA_HOME="$data/process$k" TLV_DATABASE_URL="$database_url" TLV_NATS_URL="$nats_url" \
        TLV_LAYER_OFFSET=$(((k - 1) * 100)) TLV_PUBLIC_URL="$url" \
        "$binary" --server "--port=$port" "--admin-port=$admin" "${args[@]}"
    urls+=("$url")
    admin_ports+=("$admin")
done
for k in $(seq 1 "$processes"); do
    for ((i = 0; i < 300; i++)); do
        grep -q 'portunda dinleniyor' "$data/logs/s$k.log" 2>/dev/null &&
            grep -q 'Mesaj yoluna bağlanıldı' "$data/logs/s$k.log" && break
        kill -0 "${pids[$k]}" 2>/dev/null || { echo "server process $k ended at start (logs/s$k.log)" >&2; exit 1; }
        sleep 0.1
    done
    [ "$i" -lt 300 ] || { echo "server process $k is not listening after 30 s (logs/s$k.log)" >&2; exit 1; }
done

# --- the directory ------------------------------------------------------------------------
# In realm mode (--nats) it answers with the least-loaded live process; a directory service
# that does not know the flag ends at once with its usage, and then names the first process.
directory_mode=realm
launch directory env TLV_NATS_URL="$nats_url" "$directory_binary" --port 0 --nats
if ! directory_port="$(wait_line directory '\[Dizin\] Dinleniyor: 127\.0\.0\.1:([0-9]+)' 10)"; then
    unset 'pids[-1]' 'names[-1]'
    directory_mode=first
    launch directory "$directory_binary" --port 0 --url "${urls[0]}"
    directory_port="$(wait_line directory '\[Dizin\] Dinleniyor: 127\.0\.0\.1:([0-9]+)' 10)" ||
        { echo "the directory service did not start (logs/directory.log)" >&2; exit 1; }
fi
directory_url="http://127.0.0.1:$directory_port/adres"
# The processes announced themselves before the directory listened: it names one after their
# next load (every 2 s). A window that asked meanwhile would be told the realm is closed.
if [ "$directory_mode" = realm ]; then
    for ((i = 0; i < 100; i++)); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$directory_url")" = 200 ] && break
        sleep 0.1
    done
    [ "$i" -lt 100 ] || echo "the directory names no process after 10 s (logs/directory.log)" >&2
fi

# The bus's token is in it: for the script's user only.
(
    umask 077
    {
        printf 'REALM_URLS=(%s)\n' "${urls[*]}"
        printf 'REALM_ADMIN_PORTS=(%s)\n' "${admin_ports[*]}"
        printf 'NATS_URL=%q\nNATS_MONITOR_URL=%q\n' "$nats_url" "http://127.0.0.1:$nats_monitor"
        printf 'DATABASE_URL=%q\nDIRECTORY_URL=%q\nDIRECTORY_MODE=%q\n' "$database_url" "$directory_url" "$directory_mode"
    } >"$data/realm.env.tmp"
)
mv "$data/realm.env.tmp" "$data/realm.env"

echo "== realm on loopback: $processes process(es), $([ "$ws" = 1 ] && echo WebSocket || echo ENet)"
echo "   PostgreSQL  $database_url"
echo "   NATS        $nats_shown (its token in realm.env; monitoring http://127.0.0.1:$nats_monitor/varz)"
for k in $(seq 1 "$processes"); do
    echo "   process $k   ${urls[$((k - 1))]}  layers K$(((k - 1) * 100 + 1))…  /metrics http://127.0.0.1:${admin_ports[$((k - 1))]}/metrics"
done
if [ "$directory_mode" = realm ]; then
    echo "   directory   $directory_url (the least-loaded live process)"
else
    echo "   directory   $directory_url (names process 1: this directory service has no realm mode yet)"
fi
echo "   data        $data$([ "$keep" = 1 ] && echo " (kept)" || echo " (removed at the end)"); logs in $data/logs"

# --- the window ---------------------------------------------------------------------------
client_pid=""
if [ "$client" = 1 ]; then
    mkdir -p "$data/client"
    if [ "$ws" = 1 ]; then
        launch client env XDG_DATA_HOME="$data/client" TLV_DIRECTORY_URL="$directory_url" "$binary" --client \
            "${client_args[@]}"
    else
        echo "   (ENet: the directory hands clients only WebSocket addresses, so the window connects to process 1)"
        launch client env XDG_DATA_HOME="$data/client" "$binary" --client "--address=${urls[0]}" "${client_args[@]}"
    fi
    client_pid="${pids[${#pids[@]} - 1]}"
fi
echo "   Ctrl+C stops the realm$([ "$seconds" -gt 0 ] && echo "; it stops by itself after $seconds s" || true)"

# --- until the end ------------------------------------------------------------------------
started="$(date +%s)"
ended=()
while true; do
    if [ -n "$client_pid" ] && ! kill -0 "$client_pid" 2>/dev/null; then
        echo "the window was closed"
        break
    fi
    for k in $(seq 1 "$processes"); do
        if [ -z "${ended[$k]:-}" ] && ! kill -0 "${pids[$k]}" 2>/dev/null; then
            ended[$k]=1
            echo "server process $k ended (logs/s$k.log)" >&2
        fi
    done
    [ "$seconds" -gt 0 ] && [ $(($(date +%s) - started)) -ge "$seconds" ] && break
    sleep 1
done
exit 0
