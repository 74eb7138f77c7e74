#!/usr/bin/env bash
# The load benchmark on the PostgreSQL store with a large realm. A private PostgreSQL (fsync on)
# runs in a temporary folder with a Unix socket only (as the `postgres` user when run as root);
# N accounts with two characters each are written straight into it, as an import leaves them;
# then bench/load/run.sh runs twice with TLV_DATABASE_URL pointing there: first the bots register
# (new accounts, decided by the database), then they log in again (each login reads its account).
#
#   bench/load/pg_realm.sh [--accounts N] [--import] [--outage AT] [--keep] [run.sh options...]
#
#   --accounts N  accounts in the realm before the bots come (default 100000)
#   --import      write the realm as a whole-database document (bench/load/realm_document.py)
#                 and load it with `talvor --import`, timing it and its peak resident memory
#   --outage AT   in the login run, stop PostgreSQL AT seconds after the bots start and start it
#                 again 30 s later; then check that no bot dropped, that the server saw its writes
#                 wait and then drain, and that every bot's character was stored after it was back
#   --keep        leave the database folder (its path is printed) instead of removing it
#
# The run.sh summaries go to bench/load/results/<date>-pg<N>-register and -login.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
accounts=100000
keep=0
import=0
outage=""
rest=()
while [ $# -gt 0 ]; do
    case "$1" in
        --accounts) accounts="$2"; shift 2 ;;
        --accounts=*) accounts="${1#*=}"; shift ;;
        --keep) keep=1; shift ;;
        --import) import=1; shift ;;
        --outage) outage="$2"; shift 2 ;;
        --outage=*) outage="${1#*=}"; shift ;;
        *) rest+=("$1"); shift ;;
    esac
done

bin=/usr/lib/postgresql/15/bin
[ -x "$bin/initdb" ] || { echo "PostgreSQL 15 is not installed (package postgresql)" >&2; exit 1; }
dir="$(mktemp -d /tmp/talvor_pgload_XXXXXX)"
chmod 755 "$dir"
mkdir "$dir/data" "$dir/run"
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir/data" "$dir/run"
    as_pg=(runuser -u postgres --)
fi
stop_pg() {
    "${as_pg[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    if [ "$keep" = 1 ]; then echo "database kept in $dir" >&2; else rm -rf "$dir"; fi
}
trap stop_pg EXIT
"${as_pg[@]}" "$bin/initdb" -D "$dir/data" -A trust -U talvor -E UTF8 --locale=C >"$dir/initdb.log"
"${as_pg[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w \
    -o "-k $dir/run -c listen_addresses=" start >/dev/null
url="host=$dir/run user=talvor dbname=postgres"

# The tables as the server makes them, then the realm (one password, "sifre123", for all).
echo "writing $accounts accounts..." >&2
binary=""
for ((i = 0; i < ${#rest[@]}; i++)); do
    case "${rest[$i]}" in
        --binary) binary="${rest[$((i + 1))]}" ;;
        --binary=*) binary="${rest[$i]#*=}" ;;
    esac
done
[ -n "$binary" ] || { echo "give --binary PATH (a Release build of talvor)" >&2; exit 2; }
TLV_DATABASE_URL="$url" "$binary" --export="$dir/empty.json" >/dev/null  # makes the tables
psql_() { psql -X -q -v ON_ERROR_STOP=1 "$url" "$@"; }
start_s=$(date +%s.%N)
if [ "$import" = 1 ]; then
    python3 "$here/realm_document.py" "$accounts" "$dir/realm.json"
    echo "document written in $(awk -v a="$(date +%s.%N)" -v b="$start_s" 'BEGIN { printf "%.1f", a - b }') s: $(du -m "$dir/realm.json" | cut -f1) MB" >&2
    TLV_DATABASE_URL="$url" /usr/bin/time -f "import: %e s, peak resident %M KB" "$binary" --import="$dir/realm.json" >&2
    rm -f "$dir/realm.json"
    psql_ -c "ANALYZE"
else
psql_ -v n="$accounts" <<'SQL'
INSERT INTO accounts (key, record)
SELECT 'uye' || g, json_build_object('username', 'uye' || g, 'pw', NULL, 'created', '2026-01-01 10:00:00',
       'last_login', '', 'characters', json_build_array(2 * g - 1, 2 * g))::text
FROM generate_series(1, :n) g;
INSERT INTO characters (id, account, name_key, record)
SELECT 2 * g - k, 'uye' || g, lower(CASE k WHEN 1 THEN 'Ca' ELSE 'Cb' END || g),
       json_build_object('id', 2 * g - k, 'name', CASE k WHEN 1 THEN 'Ca' ELSE 'Cb' END || g, 'account', 'uye' || g,
                         'race', g % 2, 'class', k, 'gender', 0, 'level', 1 + g % 20, 'xp', 0,
                         'x', (g % 200)::float8, 'y', 0.0::float8, 'z', (g % 300)::float8, 'rot', 0.0::float8,
                         'created', '2026-01-01 10:00:00', 'last_seen', '')::text
FROM generate_series(1, :n) g, (VALUES (0), (1)) AS kinds(k);
SELECT setval('character_ids', 2 * :n);
ANALYZE;
SQL
fi
echo "realm written in $(awk -v a="$(date +%s.%N)" -v b="$start_s" 'BEGIN { printf "%.1f", a - b }') s; database $(psql_ -At -c "SELECT pg_size_pretty(pg_database_size('postgres'))")" >&2

stamp="$(date -u +%Y%m%dT%H%M%SZ)"
for phase in register login; do
    echo "--- $phase" >&2
    away_pid=""
    if [ -n "$outage" ] && [ "$phase" = login ]; then
        (
            sleep $((2 + outage))
            "${as_pg[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
            echo "PostgreSQL stopped at $(date -u +%T)" >&2
            sleep 30
            "${as_pg[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w \
                -o "-k $dir/run -c listen_addresses=" start >/dev/null
            date -u '+%Y-%m-%d %H:%M:%S' >"$dir/back_at"
            echo "PostgreSQL back at $(cat "$dir/back_at")" >&2
        ) &
        away_pid=$!
    fi
    TLV_DATABASE_URL="$url" "$here/run.sh" "${rest[@]}" --out "$here/results/$stamp-pg$accounts-$phase"
    [ -z "$away_pid" ] && continue
    wait "$away_pid"
    res="$here/results/$stamp-pg$accounts-$phase"
    # Every load-test process's last report: all its bots online.
    dropped=0
    for log in "$res"/bots.*.log "$res"/bots.log; do
        [ -f "$log" ] || continue
        last="$(grep -o 'çevrimiçi [0-9]*/[0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
        [ "${last%/*}" = "${last#*/}" ] || { echo "outage: $(basename "$log") ended with $last online" >&2; dropped=1; }
    done
    cat "$res/server.log" "$res/server.err" >"$dir/server_lines"
    grep -q 'veritabanını bekliyor' "$dir/server_lines" || { echo "outage: the server never saw it" >&2; dropped=1; }
    grep -q 'Bekleyen kayıtların hepsi yazıldı' "$dir/server_lines" || { echo "outage: the waiting writes never drained" >&2; dropped=1; }
    if grep 'yazılamadan kapatıldı' "$dir/server_lines" >&2; then dropped=1; fi
    back="$(cat "$dir/back_at")"
    read -r bots_chars stored_after <<<"$(psql_ -At -F ' ' -v back="$back" <<'SQL'
SELECT count(*), count(*) FILTER (WHERE record::json->>'last_seen' >= :'back')
FROM characters WHERE account LIKE 'yuk%';
SQL
)"
    echo "outage: $bots_chars bot characters, $stored_after of them stored after PostgreSQL was back ($back)" >&2
    [ "$bots_chars" -gt 0 ] && [ "$bots_chars" = "$stored_after" ] || dropped=1
    [ "$dropped" = 0 ] && echo "outage: no bot dropped, every change stored" >&2 || { echo "outage: FAILED" >&2; exit 1; }
done
