#!/usr/bin/env bash
# Builds the player's client for the browser: WebAssembly + WebGL2 with Debian's emscripten.
#
#   bash scripts/build_web.sh [OUT_DIR]      (default build/web/site)
#
# WEB_BENCH=ON adds the frame benchmark's page (bench.html, bench/web_frame.cpp).
# The libraries the page needs are built from Debian's source packages with emcmake into
# build/web-deps (WEB_DEPS_DIR), once; later runs reuse them. Header-only libraries (GLM,
# nlohmann-json, Boost.Asio, stb) come from the host's Debian packages. Nothing is
# downloaded but Debian packages.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEPS="${WEB_DEPS_DIR:-$ROOT/build/web-deps}"
BUILD="${WEB_BUILD_DIR:-$ROOT/build/web}"
OUT="${1:-$BUILD/site}"
JOBS="${WEB_JOBS:-4}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Debian's emscripten runs its JavaScript tools with Node and the node-acorn package.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"

need=()
for p in emscripten dpkg-dev cmake ninja-build libglm-dev nlohmann-json3-dev libboost-dev libstb-dev fonts-dejavu-core; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi

# Source packages: a deb-src twin of the archive apt already uses (same mirror, same suites).
fetch_sources() {
  local src_list=/etc/apt/sources.list.d/talvor-deb-src.sources
  if ! apt-get source --print-uris -qq libsdl2 >/dev/null 2>&1; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -n '/^Types:/,$p' /etc/apt/sources.list.d/debian.sources | sed 's/^Types: deb$/Types: deb-src/' \
        | $SUDO tee "$src_list" >/dev/null
    else
      grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/talvor-deb-src.list >/dev/null
    fi
    $SUDO apt-get update
  fi
  mkdir -p "$DEPS/src"
  (cd "$DEPS/src" && apt-get source -qq libsdl2 imgui utf8proc fmtlib)
}

if [ ! -f "$DEPS/.sources-ok" ]; then
  rm -rf "$DEPS/src"
  fetch_sources
  touch "$DEPS/.sources-ok"
fi

SDL_SRC="$(find "$DEPS/src" -maxdepth 1 -type d -name 'libsdl2-2*' | head -1)"
IMGUI_SRC="$(find "$DEPS/src" -maxdepth 1 -type d -name 'imgui-*' | head -1)"
UTF8PROC_SRC="$(find "$DEPS/src" -maxdepth 1 -type d -name 'utf8proc-*' | head -1)"
FMT_SRC="$(find "$DEPS/src" -maxdepth 1 -type d -name 'fmtlib-*' | head -1)"

# SDL2 for emscripten: video, events and GL only; no threads (the client path has none).
if [ ! -f "$DEPS/prefix/lib/libSDL2.a" ]; then
  emcmake cmake -S "$SDL_SRC" -B "$DEPS/sdl2-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$DEPS/prefix" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF \
    -DSDL_THREADS=OFF -DSDL_AUDIO=OFF -DSDL_HAPTIC=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF \
    -DSDL_HIDAPI=OFF -DSDL_JOYSTICK=OFF -DSDL_FILESYSTEM=ON -DSDL_LOCALE=OFF -DSDL_MISC=ON
  cmake --build "$DEPS/sdl2-build" -j "$JOBS"
  cmake --install "$DEPS/sdl2-build"
fi

# The client itself: imgui, utf8proc and fmt are compiled from their sources inside it.
emcmake cmake -S "$ROOT/web" -B "$BUILD/obj" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTALVOR_WEB_DEPS="$DEPS/prefix" -DIMGUI_SRC="$IMGUI_SRC" -DUTF8PROC_SRC="$UTF8PROC_SRC" -DFMT_SRC="$FMT_SRC" \
  -DTALVOR_WEB_BENCH="${WEB_BENCH:-OFF}"
cmake --build "$BUILD/obj" -j "$JOBS" -- -k 0
mkdir -p "$OUT"
cp "$BUILD/obj/talvor.js" "$BUILD/obj/talvor.wasm" "$BUILD/obj/talvor.data" "$ROOT/web/index.html" "$ROOT/web/shell.js" "$OUT/"
if [ "${WEB_BENCH:-OFF}" = "ON" ]; then
  cp "$BUILD/obj/talvor_bench_world.js" "$BUILD/obj/talvor_bench_world.wasm" "$BUILD/obj/talvor_bench_world.data" \
    "$ROOT/web/bench/bench.html" "$OUT/"
fi
echo "$OUT"
