#!/usr/bin/env bash
# Builds the game and its browser client and runs them locally: a WebSocket server on
# loopback and the development directory service, which serves the page and names the
# server. Prints the address to open in a browser; Ctrl+C stops both.
# Environment: BUILD_DIR (default build/local), GAME_PORT (default 8080), WEB_PORT (default
# 8081), JOBS (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir="${BUILD_DIR:-build/local}"
game_port="${GAME_PORT:-8080}"
web_port="${WEB_PORT:-8081}"
jobs="${JOBS:-4}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOR_TESTS=OFF -DTALVOR_BENCH=OFF
cmake --build "$build_dir" -j "$jobs" --target talvor talvor-directory-service
site="$build_dir/web/site"
WEB_JOBS="$jobs" WEB_BUILD_DIR="$build_dir/web" bash scripts/build_web.sh "$site" >/dev/null

"$build_dir/talvor" --server --ws --port="$game_port" "$@" &
server_pid=$!
"$build_dir/talvor-directory-service" --port "$web_port" --site "$site" --url "ws://127.0.0.1:$game_port" &
web_pid=$!
trap 'kill -TERM "$server_pid" "$web_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT INT TERM

sleep 1
echo
echo "Tarayıcıda açın: http://127.0.0.1:$web_port/"
echo "(Ctrl+C ikisini de durdurur)"
wait "$server_pid"
