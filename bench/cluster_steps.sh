# Sourced by the benchmarks of boards on PostgreSQL behind HAProxy: builds,
# starts a private PostgreSQL in a scratch folder ($work/pg) that goes with
# the script's end, and gives the steps that start boards and HAProxy. Each
# board runs one thread, pinned to a core of its own; HAProxy runs on cores
# 4 to 9, the load on 10 and up, so 12 cores at least. Needs $root and
# $seconds, the length of a load; sets
# $bench, $load, $board ($QUORVEL_BENCH_BOARD when set, for another build
# such as one from before a change), $work, $pids, $servers and $cores.
# shellcheck shell=bash
: "${root:?the sourcing script sets root}" "${seconds:?the sourcing script sets seconds}"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
bench=$root/build/bench
load=$bench/board_load
board=${QUORVEL_BENCH_BOARD:-$root/build/quorvel-board}
work=$(mktemp -d)
pids=()
servers=()  # the boards' or floor servers' processes, whose CPU is counted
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
  taskset -c "$1" "$board" --listen 127.0.0.1:0 --db "$2" --threads 1 --post-limit 0 2>"$log" &
  pids+=($!)
  servers+=($!)
  until grep -q "listening on" "$log" 2>/dev/null; do sleep 0.02; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log")
}
# One floor_pg_server, the fair floor of the board's posts, on core $1 with
# database $2, whose schema a board has set up.
floor_pg_on() {
  local out=$work/floor-pg-$1-$RANDOM
  taskset -c "$1" "$bench/floor_pg_server" "$2" >"$out" &
  pids+=($!)
  servers+=($!)
  until [[ -s $out ]]; do sleep 0.02; done
  port=$(cat "$out")
}
# The CPU time, in clock ticks, that the processes given have taken; those
# gone meanwhile count nothing.
ticks_of() {
  local pid ticks=0 stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    ticks=$((ticks + fields[11] + fields[12]))
  done
  echo "$ticks"
}
# The database's: its postmaster and every process that it started.
database_ticks() {
  local postmaster
  postmaster=$(head -1 "$(cat "$work/pg/where")/data/postmaster.pid")
  # shellcheck disable=SC2046 # one pid a word
  ticks_of "$postmaster" $(ps -o pid= --ppid "$postmaster")
}
# Runs board_load KIND with CLIENTS clients for $seconds against each of the
# ports given, together, the clients spread over them; prints the
# requests/s of all of them, and the microseconds of CPU a request that
# $servers took, and the database, as "RATE SERVERS DATABASE".
load_ports() {  # KIND CLIENTS PORTS...
  local kind=$1 clients=$2 before database p total=0 out loads=()
  shift 2
  before=$(ticks_of "${servers[@]}")
  database=$(database_ticks)
  for p in "$@"; do
    taskset -c "10-$((cores - 1))" "$load" "$p" "$kind" $((clients / $#)) "$seconds" >"$work/load-$p" &
    loads+=($!)
  done
  wait "${loads[@]}"
  for p in "$@"; do
    out=$(sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p' "$work/load-$p")
    total=$((total + out))
  done
  awk -v r="$total" -v t="$(($(ticks_of "${servers[@]}") - before))" \
    -v d="$(($(database_ticks) - database))" -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
    'BEGIN { u = r > 0 ? 1e6 / hz / (r * s) : 0; printf "%d %.1f %.1f\n", r, t * u, d * u }'
}
# HAProxy in front of the ports given, once it answers an index.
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
stop_all() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  pids=()
  servers=()
}
