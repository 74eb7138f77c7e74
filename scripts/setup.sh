#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Talvor need.
# Idempotent: packages already present are left alone. Pass --server-only to skip
# the client libraries (the build for dedicated hosting needs none of them).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

BASE_PKGS=(
  build-essential cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libenet-dev libboost-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libutf8proc-dev libglm-dev
  openssl clang libclang-rt-14-dev procps
  nats-server libnats-dev
  postgresql libpq-dev
)
# Tests of the operators' endpoint: promtool (Debian ships it only inside the prometheus
# package; its own service is not used), headless Chromium for the live view, systemd-analyze
# for the service unit, ip for network namespaces, curl for the load benchmark's scrapes.
BASE_PKGS+=(prometheus chromium systemd iproute2 curl)
CLIENT_PKGS=(
  libsdl2-dev libepoxy-dev
  libimgui-dev libstb-dev libfreetype-dev
  fonts-dejavu-core libfontconfig-dev
  xvfb xauth xdotool imagemagick libgl1-mesa-dri
  chromium
)

pkgs=("${BASE_PKGS[@]}")
if [ "${1:-}" != "--server-only" ]; then pkgs+=("${CLIENT_PKGS[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
