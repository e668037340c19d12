#!/usr/bin/env bash
# Boards on one PostgreSQL behind HAProxy: index, search and durable posts
# for 1, 2 and 4 boards, side by side with one board on SQLite behind the
# same HAProxy. The floor is HAProxy in front of as many floor servers.
# Each board (and each floor server) runs one thread, pinned to a core of
# its own, 0 to 3; HAProxy runs on cores 4 to 9, the load on 10 and up.
#
#   bench/board_cluster.sh [SECONDS]
#
# Each board's index is also measured straight, without HAProxy, so that a
# limit of HAProxy's or of the load's shows as one.
#
# With a PostgreSQL database of a million posts in $QUORVEL_BENCH_BIG_PG (a
# URI), it also measures search there, one client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
bash "$root/scripts/build.sh" "$root/build" >/dev/null
bench=$root/build/bench
load=$bench/board_load
work=$(mktemp -d)
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  bash "$root/scripts/test-postgres.sh" destroy "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT
cores=$(nproc)
(( cores >= 12 )) || { echo "needs 12 cores or more" >&2; exit 1; }
bash "$root/scripts/test-postgres.sh" start "$work/pg"

# Each of these sets $port to where it listens, and adds its process to
# $pids. Starts one board on core $1 with database $2.
board_on() {
  local log=$work/board-$1-$RANDOM.log
  taskset -c "$1" "$root/build/quorvel-board" --listen 127.0.0.1:0 --db "$2" --threads 1 --post-limit 0 \
    2>"$log" &
  pids+=($!)
  until grep -q "listening on" "$log"; do sleep 0.02; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log")
}
floor_on() {
  local out=$work/floor-$1-$RANDOM
  taskset -c "$1" "$bench/floor_board" 1 >"$out" &
  pids+=($!)
  until [[ -s $out ]]; do sleep 0.02; done
  port=$(cat "$out")
}
# HAProxy in front of the ports given.
haproxy_for() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  {
    printf 'global\n  maxconn 8000\n  nbthread 6\n'
    printf 'defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 15s\n  timeout server 15s\n'
    printf '  retries 3\n  option redispatch\n'
    printf 'frontend board\n  bind 127.0.0.1:%s\n  default_backend boards\n' "$port"
    printf 'backend boards\n  balance leastconn\n'
    local i=0
    for p in "$@"; do
      printf '  server b%s 127.0.0.1:%s\n' "$((i += 1))" "$p"
    done
  } >"$work/haproxy-$port.cfg"
  taskset -c 4-9 haproxy -db -f "$work/haproxy-$port.cfg" 2>"$work/haproxy-$port.log" &
  pids+=($!)
  until taskset -c 10 "$load" "$port" index 1 0.05 | grep -q 'failures=0'; do sleep 0.05; done
}
measure() {  # label kinds..., against $port
  local label=$1
  shift
  for kind in "$@"; do
    printf '%-22s ' "$label"
    taskset -c "10-$((cores - 1))" "$load" "$port" "$kind" 64 "$seconds"
  done
}
stop_all() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; pids=(); }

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
  haproxy_for "${backends[@]}"
  measure "$n on PostgreSQL" index search post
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
