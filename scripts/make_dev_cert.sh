#!/usr/bin/env bash
# Makes a development certificate for "talvor-sunucu" and its private key in
# BUILD_DIR/share/talvor/certs (server.crt, server.key), unless they exist already.
# The key is for local runs and tests only and is never committed.
set -euo pipefail
build_dir="${1:-build}"
dir="$build_dir/share/talvor/certs"
mkdir -p "$dir"
if [ ! -s "$dir/server.crt" ] || [ ! -s "$dir/server.key" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
    -keyout "$dir/server.key" -out "$dir/server.crt" \
    -subj "/CN=talvor-sunucu" -addext "subjectAltName=DNS:talvor-sunucu" 2>/dev/null
  chmod 600 "$dir/server.key"
fi
echo "$dir"
