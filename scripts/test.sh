#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite under CTest.
# Environment: BUILD_DIR (default build/test), TALVOR_SANITIZE (default ON),
# TALVOR_CLIENT (default ON), JOBS (default: number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

client="${TALVOR_CLIENT:-ON}"
if [ "$client" = "ON" ]; then bash scripts/setup.sh; else bash scripts/setup.sh --server-only; fi

build_dir="${BUILD_DIR:-build/test}"
jobs="${JOBS:-$(nproc)}"
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVOR_SANITIZE="${TALVOR_SANITIZE:-ON}" \
  -DTALVOR_CLIENT="$client"
cmake --build "$build_dir" -j "$jobs"
bash scripts/make_dev_cert.sh "$build_dir" >/dev/null
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600
