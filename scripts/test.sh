#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite under CTest.
# Environment: BUILD_DIR (default build/test), TALVOR_SANITIZE (default ON),
# TALVOR_CLIENT (default ON), TALVOR_BENCH (default OFF), TALVOR_WERROR (default OFF),
# BUILD_TYPE (default Debug), JOBS (default: number of cores). With the client the browser
# build (scripts/build_web.sh) is made too, for the tests that run it in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

client="${TALVOR_CLIENT:-ON}"
if [ "$client" = "ON" ]; then bash scripts/setup.sh; else bash scripts/setup.sh --server-only; fi

build_dir="${BUILD_DIR:-build/test}"
jobs="${JOBS:-$(nproc)}"
# The sanitizers find more with little optimisation, and compiling Beast and Asio with them at
# -O2 and full debug info takes several times longer and gigabytes per file: the suite builds
# at -O0 with line tables only, so that it fits a small machine. Benchmarks are built by their
# own commands (docs/performance.md), not here.
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DTALVOR_SANITIZE="${TALVOR_SANITIZE:-ON}" \
  -DTALVOR_CLIENT="$client" \
  -DTALVOR_WERROR="${TALVOR_WERROR:-OFF}" \
  -DTALVOR_BENCH="${TALVOR_BENCH:-OFF}"
cmake --build "$build_dir" -j "$jobs"
bash scripts/make_dev_cert.sh "$build_dir" >/dev/null
# The browser build, for its tests in headless Chromium (its libraries are cached in
# build/web-deps between runs).
if [ "$client" = "ON" ]; then
  if ! WEB_BUILD_DIR="$build_dir/web" bash scripts/build_web.sh "$build_dir/web/site" >"$build_dir/web_build.log" 2>&1; then
    tail -n 60 "$build_dir/web_build.log"
    echo "the browser build failed; its whole log: $build_dir/web_build.log" >&2
    exit 1
  fi
  export TALVOR_WEB_SITE="$PWD/$build_dir/web/site"
  case "$build_dir" in /*) export TALVOR_WEB_SITE="$build_dir/web/site" ;; esac
fi
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600
