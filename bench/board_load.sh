#!/usr/bin/env bash
# Loads quorvel-board, on a scratch database, and the floor server in the
# same run: index requests to each in turn, three rounds, then search and
# post to the board. Prints the board's median index throughput over the
# floor's. Usage: bench/board_load.sh [CLIENTS] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clients=${1:-64} seconds=${2:-3}
bash "$root/scripts/build.sh" "$root/build" >/dev/null
load=$root/build/bench/board_load
work=$(mktemp -d)
trap 'kill "$board" "$floor" 2>/dev/null || true; rm -rf "$work"' EXIT
# The board logs a line per request; it goes to a file, as it would to a
# journal, so that its cost is counted.
"$root/build/quorvel-board" --listen 127.0.0.1:0 --db "$work/board.db" 2>"$work/log" &
board=$!
"$root/build/bench/floor_board" >"$work/floor_port" &
floor=$!
until grep -q "listening on" "$work/log" && [[ -s "$work/floor_port" ]]; do sleep 0.05; done
board_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/log")
floor_port=$(cat "$work/floor_port")
rate() { sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p'; }
median() { sort -n | sed -n 2p; }
echo "cores: $(nproc), clients: $clients, ${seconds}s a run"
for round in 1 2 3; do
  "$load" "$floor_port" index "$clients" "$seconds" | sed 's/^/floor /' | tee -a "$work/floor"
  "$load" "$board_port" index "$clients" "$seconds" | sed 's/^/board /' | tee -a "$work/board"
done
for kind in search post; do
  "$load" "$board_port" "$kind" "$clients" "$seconds" | sed 's/^/board /'
done
# Posts sent as QUORVEL sends them, without closing: each waits until no
# retransmission can still be coming, so a few clients show what one costs.
"$load" "$board_port" client-post 8 "$seconds" | sed 's/^/board /'
floor_rate=$(rate <"$work/floor" | median)
board_rate=$(rate <"$work/board" | median)
awk -v b="$board_rate" -v f="$floor_rate" \
  'BEGIN { printf "index: board %d/s, floor %d/s, ratio %.2f (target at least 0.70)\n", b, f, b / f }'
