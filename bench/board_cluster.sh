#!/usr/bin/env bash
# Boards on one PostgreSQL behind HAProxy: index, search and durable posts
# for 1, 2 and 4 boards, side by side with one board on SQLite behind the
# same HAProxy. The floor is HAProxy in front of as many floor servers:
# floor_board for the index, floor_pg_server for the posts (accept, read,
# commit all that waits in one INSERT ... SELECT FROM unnest(...), answer),
# on the same database and schema as the boards.
# Each board (and each floor server) runs one thread, pinned to a core of
# its own, 0 to 3; HAProxy runs on cores 4 to 9, the load on 10 and up.
#
#   bench/board_cluster.sh [SECONDS]
#
# Each board's index and posts, and the floor servers' posts, are also
# measured straight, without HAProxy, so that a limit of HAProxy's or of the
# load's shows as one.
#
# With a PostgreSQL database of a million posts in $QUORVEL_BENCH_BIG_PG (a
# URI), it also measures search there, one client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
# shellcheck source=bench/cluster_steps.sh
source "$root/bench/cluster_steps.sh"

# Sets $port and adds to $pids, as the steps there do: one floor server on
# core $1.
floor_on() {
  local out=$work/floor-$1-$RANDOM
  taskset -c "$1" "$bench/floor_board" 1 >"$out" &
  pids+=($!)
  until [[ -s $out ]]; do sleep 0.02; done
  port=$(cat "$out")
}
measure() {  # label kinds..., against $port
  local label=$1
  shift
  for kind in "$@"; do
    printf '%-22s ' "$label"
    taskset -c "10-$((cores - 1))" "$load" "$port" "$kind" 64 "$seconds"
  done
}

echo "cores: $cores, 64 clients, ${seconds}s a run"
for n in 1 2 4; do
  backends=()
  for ((i = 0; i < n; i++)); do
    floor_on "$i"
    backends+=("$port")
  done
  haproxy_for "${backends[@]}"
  measure "floor, $n behind HAProxy" index
  stop_all
  db=$(bash "$root/scripts/test-postgres.sh" fresh "$work/pg" "bench$n")
  backends=()
  for ((i = 0; i < n; i++)); do
    board_on "$i" "$db"
    backends+=("$port")
  done
  # The boards alone, without HAProxy: a load on each, 64 clients in all.
  for b in "${backends[@]}"; do
    taskset -c "10-$((cores - 1))" "$load" "$b" index $((64 / n)) "$seconds" >"$work/direct-$b" &
  done
  wait_loads=0
  for b in "${backends[@]}"; do
    while ! grep -q requests "$work/direct-$b" 2>/dev/null; do sleep 0.1; done
    wait_loads=$((wait_loads + $(sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p' "$work/direct-$b")))
  done
  printf '%-22s index  requests/s=%d, straight to the boards\n' "$n on PostgreSQL" "$wait_loads"
  printf '%-22s post   requests/s=%d, straight to the boards\n' "$n on PostgreSQL" \
    "$(load_ports post 64 "${backends[@]}" | cut -d' ' -f1)"
  haproxy_for "${backends[@]}"
  measure "$n on PostgreSQL" index search post
  stop_all
  backends=()
  for ((i = 0; i < n; i++)); do
    floor_pg_on "$i" "$db"
    backends+=("$port")
  done
  printf '%-22s post   requests/s=%d, straight to the floors\n' "floor, $n on PostgreSQL" \
    "$(load_ports post 64 "${backends[@]}" | cut -d' ' -f1)"
  haproxy_for "${backends[@]}"
  measure "floor, $n on PostgreSQL" post
  stop_all
done
board_on 0 "$work/sqlite.db"
haproxy_for "$port"
measure "1 on SQLite" index search post
stop_all
if [[ -n ${QUORVEL_BENCH_BIG_PG:-} ]]; then
  board_on 0 "$QUORVEL_BENCH_BIG_PG"
  printf '%-22s ' "1,000,000 posts"
  "$load" "$port" search 1 "$seconds"
  stop_all
fi
