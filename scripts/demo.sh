#!/usr/bin/env bash
# The demonstration: builds the game (as run_local.sh does), then starts a server on loopback,
# fifteen load-test bots and one client window that logs in as "Gezgin" and walks by itself.
# Ctrl+C, or closing the window, stops everything. Needs a display (DISPLAY or WAYLAND_DISPLAY).
# Environment: BUILD_DIR (default build/local), JOBS (default: number of cores),
# DEMO_PORT (default 7777), DEMO_BOTS (default 15), DEMO_RADIUS (default 60: the bots roam the
# disc round the world's origin out to both races' spawn points, so the player meets some),
# DEMO_DATA (default: a new temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: set DISPLAY (for example, Xvfb :1 & DISPLAY=:1 bash scripts/demo.sh)." >&2
  exit 1
fi

bash scripts/setup.sh
build_dir="${BUILD_DIR:-build/local}"
# A build folder that exists keeps its own settings (BUILD_DIR=build/dev reuses a development build).
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOR_TESTS=OFF -DTALVOR_BENCH=OFF
fi
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target talvor
bash scripts/make_dev_cert.sh "$build_dir" >/dev/null

port="${DEMO_PORT:-7777}"
bots="${DEMO_BOTS:-15}"
radius="${DEMO_RADIUS:-60}"
# The demonstration's accounts and characters stay out of the player's own data folder.
data="${DEMO_DATA:-$(mktemp -d "${TMPDIR:-/tmp}/talvor_demo_XXXXXX")}"
mkdir -p "$data/server" "$data/bots" "$data/client"
echo "Demo data: $data"

pids=()
stop() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop EXIT INT TERM

XDG_DATA_HOME="$data/server" env -u DISPLAY -u WAYLAND_DISPLAY "$build_dir/talvor" --server --port="$port" &
pids+=($!)
sleep 1
XDG_DATA_HOME="$data/bots" env -u DISPLAY -u WAYLAND_DISPLAY "$build_dir/talvor" --client \
  --loadtest="$bots" --address="127.0.0.1:$port" --loadtest-radius="$radius" &
pids+=($!)
XDG_DATA_HOME="$data/client" "$build_dir/talvor" --client --autologin=Gezgin --bot --address="127.0.0.1:$port" "$@" &
client_pid=$!
pids+=("$client_pid")
# Closing the window ends the client, and with it the demonstration; Ctrl+C ends the wait.
wait "$client_pid"
