#!/usr/bin/env bash
# Durable posts on PostgreSQL from 64 clients: one board, and four boards
# behind HAProxy, each beside its floor, floor_pg_posts, on the same
# schema: one connection sending batches of 64 posts, one pipeline a batch,
# and four connections sending batches of 16, which is what the database
# itself takes from four writers. Its batches are always full, and a
# board's never are: each client waits for its post's reply before sending
# the next. So each round also runs the closed-loop floor, floor_pg_posts
# --posters, whose posters wait for their commits the same way, spread over
# one committer per board as the clients are over the boards, with no
# socket between them: what a writer that commits at once all that waits
# makes of the same clients. Each board runs one thread, pinned to a core
# of its own, 0 to 3; HAProxy runs on cores 4 to 9, the load and the floors
# on 10 and up. Three rounds, board and floors in turn; the median of each.
#
#   bench/board_pg_posts.sh [SECONDS] [CLIENTS]
#
# CLIENTS (64 unless given, a multiple of 4) shows whether the posts are
# bound by the clients' own round trips: more clients, more posts a batch.
#
# QUORVEL_BENCH_BOARD=path/to/quorvel-board measures another build, such as
# one from before a change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
clients=${2:-64}
# shellcheck source=bench/cluster_steps.sh
source "$root/bench/cluster_steps.sh"
rate() { sed -n 's/.*\(requests\|posts\)\/s=\([0-9]*\).*/\2/p'; }
median() { sort -n | sed -n 2p; }

echo "cores: $cores, $clients clients, ${seconds}s a run, three rounds"
for n in 1 4; do
  db=$(bash "$root/scripts/test-postgres.sh" fresh "$work/pg" "posts$n")
  : >"$work/board-$n"
  : >"$work/floor-$n"
  : >"$work/closed-$n"
  : >"$work/closed-batch-$n"
  for round in 1 2 3; do
    backends=()
    for ((i = 0; i < n; i++)); do
      board_on "$i" "$db"
      backends+=("$port")
    done
    haproxy_for "${backends[@]}"
    taskset -c "10-$((cores - 1))" "$bench/board_load" "$port" post "$clients" "$seconds" | rate >>"$work/board-$n"
    stop_all
    taskset -c "10-$((cores - 1))" "$bench/floor_pg_posts" "$db" "$seconds" "$n" $((clients / n)) |
      rate >>"$work/floor-$n"
    closed=$(taskset -c "10-$((cores - 1))" "$bench/floor_pg_posts" "$db" "$seconds" "$n" $((clients / n)) \
      --posters "$clients")
    rate <<<"$closed" >>"$work/closed-$n"
    sed -n 's/.*posts_a_batch=\([0-9.]*\).*/\1/p' <<<"$closed" >>"$work/closed-batch-$n"
    echo "round $round, $n boards: board $(tail -1 "$work/board-$n")/s, floor $(tail -1 "$work/floor-$n")/s" >&2
    echo "round $round, $n boards: closed-loop floor $(tail -1 "$work/closed-$n")/s," \
      "$(tail -1 "$work/closed-batch-$n") posts a batch" >&2
  done
  board_rate=$(median <"$work/board-$n")
  floor_rate=$(median <"$work/floor-$n")
  awk -v n="$n" -v b="$board_rate" -v f="$floor_rate" \
    'BEGIN { printf "%d board(s): %d posts/s, floor %d posts/s, %.2f of the floor\n", n, b, f, b / f }'
  awk -v n="$n" -v b="$board_rate" -v f="$(median <"$work/closed-$n")" -v p="$(median <"$work/closed-batch-$n")" \
    'BEGIN { printf "%d board(s): closed-loop floor %d posts/s, %.1f posts a batch, %.2f of the closed-loop floor\n", n, f, p, b / f }'
done
awk -v a="$(median <"$work/board-1")" -v b="$(median <"$work/board-4")" \
  'BEGIN { printf "4 boards / 1 board on posts: %.2f\n", b / a }'
