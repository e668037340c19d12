#!/usr/bin/env bash
# Durable posts on PostgreSQL from 64 clients: one board, and four boards
# behind HAProxy, each beside its fair floor: as many floor_pg_server
# processes in the same layout, on the same database and schema, driven by
# the same clients through the same HAProxy. A floor server accepts, reads
# a post, commits all that waits with one pipelined INSERT ... SELECT FROM
# unnest(...) and answers: what a board costs beyond that is what it does
# besides. Both are measured straight too, the clients spread over the
# servers' ports, and the CPU a post is counted (from /proc) of the servers
# (all boards or all floor servers together) and of the database.
#
# Two references follow, which no server can reach: floor_pg_posts with
# full batches (one connection sending batches of 64 posts, one pipeline a
# batch, or four sending batches of 16) and floor_pg_posts --posters, the
# closed-loop reference, whose posters wait for their commits as the
# clients do, spread over one committer per board, with no socket between
# them. Each board and floor server runs one thread, pinned to a core of
# its own, 0 to 3; HAProxy runs on cores 4 to 9, the load and the
# references on 10 and up. Three rounds, board, floor and references in
# turn; the median of each, and of the ratios of each round.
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
# The servers of one round on $db: boards or floor servers, on cores 0 to
# $n - 1; appends "RATE CPU" through HAProxy to $work/$1-$n and straight to
# $work/$1-direct-$n.
round_of() {  # board|floor START-STEP
  local backends=() i
  for ((i = 0; i < n; i++)); do
    "$2" "$i" "$db"
    backends+=("$port")
  done
  haproxy_for "${backends[@]}"
  load_ports post "$clients" "$port" >>"$work/$1-$n"
  load_ports post "$clients" "${backends[@]}" >>"$work/$1-direct-$n"
  stop_all
}
# The board's figures of this round over the floor's, as "RATE SERVERS
# DATABASE", appended to $work/ratio$1-$n: a ratio within one round, a few
# seconds apart, is what a loaded machine leaves comparable.
ratios_of_round() {  # "" or -direct
  paste -d' ' <(tail -1 "$work/board$1-$n") <(tail -1 "$work/floor$1-$n") |
    awk '{ printf "%.3f %.3f %.3f\n", $1 / $4, $2 / $5, ($6 > 0 ? $3 / $6 : 0) }' >>"$work/ratio$1-$n"
}
column() { awk -v c="$1" '{ print $c }' "$2" | median; }

echo "cores: $cores, $clients clients, ${seconds}s a run, three rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for n in 1 4; do
  db=$(bash "$root/scripts/test-postgres.sh" fresh "$work/pg" "posts$n")
  for kind in board floor board-direct floor-direct ratio ratio-direct full closed closed-batch; do
    : >"$work/$kind-$n"
  done
  for round in 1 2 3; do
    round_of board board_on
    round_of floor floor_pg_on
    ratios_of_round ""
    ratios_of_round -direct
    taskset -c "10-$((cores - 1))" "$bench/floor_pg_posts" "$db" "$seconds" "$n" $((clients / n)) |
      rate >>"$work/full-$n"
    closed=$(taskset -c "10-$((cores - 1))" "$bench/floor_pg_posts" "$db" "$seconds" "$n" $((clients / n)) \
      --posters "$clients")
    rate <<<"$closed" >>"$work/closed-$n"
    sed -n 's/.*posts_a_batch=\([0-9.]*\).*/\1/p' <<<"$closed" >>"$work/closed-batch-$n"
    echo "round $round, $n boards: board $(tail -1 "$work/board-$n"), floor $(tail -1 "$work/floor-$n")" \
      "(posts/s, µs of the servers' and the database's CPU a post); straight: board $(tail -1 "$work/board-direct-$n")," \
      "floor $(tail -1 "$work/floor-direct-$n"); full-batch $(tail -1 "$work/full-$n")/s," \
      "closed-loop $(tail -1 "$work/closed-$n")/s, $(tail -1 "$work/closed-batch-$n") posts a batch" >&2
  done
  for via in "" "-direct"; do
    how=${via:+straight}
    awk -v n="$n" -v how="${how:-through HAProxy}" \
      -v b="$(column 1 "$work/board$via-$n")" -v f="$(column 1 "$work/floor$via-$n")" \
      -v bc="$(column 2 "$work/board$via-$n")" -v fc="$(column 2 "$work/floor$via-$n")" \
      -v bd="$(column 3 "$work/board$via-$n")" -v fd="$(column 3 "$work/floor$via-$n")" \
      -v r="$(column 1 "$work/ratio$via-$n")" -v rc="$(column 2 "$work/ratio$via-$n")" \
      -v rd="$(column 3 "$work/ratio$via-$n")" \
      'BEGIN { printf "%d board(s), %s: %d posts/s, floor %d posts/s; %.2f of the floor\n", n, how, b, f, r
               printf "  CPU a post: servers %.1f µs, floor %.1f µs, %.2f times; database %.1f µs, floor %.1f µs, %.2f times\n",
                      bc, fc, rc, bd, fd, rd }'
  done
  awk -v n="$n" -v b="$(column 1 "$work/board-$n")" -v f="$(median <"$work/full-$n")" \
    -v c="$(median <"$work/closed-$n")" -v p="$(median <"$work/closed-batch-$n")" \
    'BEGIN { printf "%d board(s), references: full-batch %d posts/s (%.2f), closed-loop %d posts/s, %.1f posts a batch (%.2f)\n",
             n, f, b / f, c, p, b / c }'
done
awk -v a="$(column 1 "$work/board-1")" -v b="$(column 1 "$work/board-4")" \
  -v fa="$(column 1 "$work/floor-1")" -v fb="$(column 1 "$work/floor-4")" \
  'BEGIN { printf "4 boards / 1 board on posts: %.2f; 4 floor servers / 1: %.2f\n", b / a, fb / fa }'
