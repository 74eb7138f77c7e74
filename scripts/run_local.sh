#!/usr/bin/env bash
# Builds the game and runs it locally: a server with the local record store and, when a
# display is available, a client window connected to it. Closing the window (or Ctrl+C) stops
# both.
# Environment: BUILD_DIR (default build/local), JOBS (default: number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir="${BUILD_DIR:-build/local}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOR_TESTS=OFF -DTALVOR_BENCH=OFF
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
bash scripts/make_dev_cert.sh "$build_dir" >/dev/null

"$build_dir/talvor" --server "$@" &
server_pid=$!
trap 'kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT INT TERM

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  sleep 1
  "$build_dir/talvor" --client --address=127.0.0.1 "$@"
else
  echo "No display: the server runs alone (Ctrl+C stops it)."
  wait "$server_pid"
fi
