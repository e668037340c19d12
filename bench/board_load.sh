#!/usr/bin/env bash
# Starts quorvel-board on a scratch database and loads it with index, search
# and post requests in turn. Usage: bench/board_load.sh [CLIENTS] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clients=${1:-64} seconds=${2:-5}
bash "$root/scripts/build.sh" "$root/build" >/dev/null
work=$(mktemp -d)
trap 'kill "$board" 2>/dev/null || true; rm -rf "$work"' EXIT
"$root/build/quorvel-board" --listen 127.0.0.1:0 --db "$work/board.db" 2>"$work/log" &
board=$!
until grep -q "listening on" "$work/log"; do sleep 0.05; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/log")
echo "cores: $(nproc)"
for kind in index search post; do
  "$root/build/bench/board_load" "$port" "$kind" "$clients" "$seconds"
done
