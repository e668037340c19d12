#!/usr/bin/env bash
# What a 3,000-byte post costs across a distant, lossy link (25 ms each way,
# 3% of the data segments dropped on each side), sent as QUORVEL sends it.
# Needs root. Usage: bench/lossy_post.sh [CLIENTS] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clients=${1:-8} seconds=${2:-10}
bash "$root/scripts/build.sh" "$root/build" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$root/scripts/with-lossy-link.sh" "$root/build/quorvel-board" "$work" \
  "$root/build/bench/board_load" 7000 client-post "$clients" "$seconds" 10.77.0.2
