#!/usr/bin/env bash
# Loads quorvel-board on a scratch database, with its floor in the same run.
#
#   bench/board_load.sh [CLIENTS] [SECONDS]   index against the floor, both
#       on every core, three rounds, then search, post and client-post
#       against the board.
#   bench/board_load.sh big [POSTS]           a board of POSTS posts (default
#       1,000,000) beside one of 10,000: search and index alone, index while
#       4 clients search, and index right after a post. The filled databases
#       are kept in build/bench/ for the next run.
#   bench/board_load.sh threads [SECONDS] [OPTION...]   index on 1, 2, 4
#       and 8 threads, the board and the floor each pinned to that many
#       cores, the load on the cores after them; the OPTIONs go to the
#       board, such as --log-requests 1000000000 for a line per request.
#   bench/board_load.sh hostile [SECONDS] [OPTION...]   a well-behaved
#       client's indexes and posts, alone, then while the board test's
#       hostile clients attack the board, then while 10,000 idle connections
#       are opened again as soon as the board lets them go, then while as
#       many trickle posts, SECONDS each (default 10); the OPTIONs go to the
#       board, such as --max-connections-per-address 0.
#   bench/board_load.sh silence [SECONDS]     under an open-files limit of
#       1024 (352 connections served), a client's indexes while 9, 20 and
#       100 addresses fill the board with posts left in silence, opened
#       again as soon as the board closes them, straight and through PROXY
#       headers that name them, SECONDS each (default 5): how many are told
#       that the board is busy.
#   bench/board_load.sh share [SECONDS]       index from one address, with
#       and without the share of connections for each address, in turn.
#   bench/board_load.sh costly [POSTS]        on the big board: searches whose
#       every run of three characters is common, one at a time and 8 at once,
#       an ordinary search beside them, the board's peak memory and how long
#       SIGTERM takes then.
#   bench/board_load.sh long [POSTS]          on the big board: searches of
#       300 to 3,000 bytes of its words, sent as QUORVEL sends them and,
#       beside each, half-closed, which is the query's own cost.
#   bench/board_load.sh fairness [SECONDS] [POSTS]   on the big board: an
#       ordinary search client from 127.0.0.1, alone, then beside 256
#       clients from 127.0.0.2 that each loop a 32-byte text whose every run
#       of three characters is common, SECONDS each (default 10).
#   bench/board_load.sh crowd [SECONDS] [POSTS]   on a board of POSTS
#       ordinary posts (default 100,000) after 20,000 posts of 3,000 "z",
#       on SQLite and then on a private PostgreSQL: an ordinary search
#       client from 127.0.0.1, alone, then beside 50 clients that loop a
#       search of 3,100 "z" from one address, then from 20, SECONDS each
#       (default 10).
#   bench/board_load.sh words [POSTS...]     on big boards of POSTS posts
#       (default 60,000, 300,000 and 1,000,000): one word, two common words,
#       common words then a rare one past the first 32 trigrams, a
#       1,000-byte paragraph half-closed, and the index, with 1 and 8
#       clients, 2 s each. With QUORVEL_BENCH_BEFORE naming another
#       quorvel-board, that one and this one in turn, two rounds, and the
#       ratio of their p99s (the lower of the two rounds' each).
#   bench/board_load.sh start [POSTS]         on the big board: the time to
#       listen after a clean stop, three times, then after a kill -9, three
#       times: to listen, to answer the index, then a search, then to
#       store a post, each from the start and each through board_load,
#       whose own start takes a few milliseconds.
#   bench/board_load.sh wal [SECONDS]         16 clients searching and 16
#       posting on a copy of the board of 10,000 posts: the largest WAL seen.
# QUORVEL_BENCH_BOARD names another quorvel-board to measure, such as an
# older build for a figure from before a change.
#   bench/board_load.sh limits [SECONDS]      index from one address and
#       durable posts from 64, on a board without its limits, with them
#       (set too high to refuse, so that only their checks cost), and with
#       them and the metrics, in turn, three rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" "$root/build" >/dev/null
bench=$root/build/bench
load=$bench/board_load
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true
  [[ ! -d $work/pg ]] || bash "$root/scripts/test-postgres.sh" destroy "$work/pg" >/dev/null || true
  rm -rf "$work"' EXIT

# Starts a board on database $1 with the options after it, its log in
# $work/log; sets $port once it listens.
start_board() {
  local db=$1
  shift
  # The board logs a line per request; it goes to a file, as it would to a
  # journal, so that its cost is counted.
  # The load comes from one address, which the limit per address would slow;
  # a board from before the limit has no such option.
  local unlimited=(--post-limit 0)
  [[ -z ${QUORVEL_BENCH_BOARD:-} ]] || unlimited=()
  # Gone first: the new board's shell may open it only after the wait
  # below has read the last board's "listening on".
  rm -f "$work/log"
  "${pin[@]}" "${QUORVEL_BENCH_BOARD:-$root/build/quorvel-board}" --listen 127.0.0.1:0 --db "$db" \
    "${unlimited[@]}" "$@" 2>"$work/log" &
  board=$!
  pids+=("$board")
  until grep -qs "listening on" "$work/log"; do sleep 0.02; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/log")
}
stop_board() { kill "$board"; wait "$board" 2>/dev/null || true; }
start_floor() {
  "${pin[@]}" "$bench/floor_board" "$@" >"$work/floor_port" &
  floor=$!
  pids+=("$floor")
  until [[ -s "$work/floor_port" ]]; do sleep 0.02; done
  floor_port=$(cat "$work/floor_port")
}
stop_floor() { kill "$floor"; wait "$floor" 2>/dev/null || true; rm -f "$work/floor_port"; }
rate() { sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p'; }
field() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p"; }
median() { sort -n | sed -n 2p; }
pin=()

# A database of $1 posts, made once and kept.
filled_board() {
  local db=$bench/big-board-$1.db
  if [[ ! -f $db ]]; then
    start_board "$db.new"
    stop_board
    "$bench/fill_board" "$db.new" "$1" >"$db.sizes"
    # The board's mark of its clean stop names the file it stopped on.
    rm -f "$db.new-clean-stop"
    mv "$db.new" "$db"
  fi
  echo "$db"
}

big() {
  local posts=${1:-1000000}
  local small large
  small=$(filled_board 10000)
  large=$(filled_board "$posts")
  echo "cores: $(nproc); 5 s a run"
  for db in "$small" "$large"; do
    local started=$SECONDS
    start_board "$db"
    echo "$(basename "$db"): listening after $((SECONDS - started)) s; $(cat "$db.sizes")"
    "$load" "$port" search 1 5 | tee "$work/search-$(basename "$db")"
    "$load" "$port" index 1 5
    "$load" "$port" search 4 5 >"$work/searching" &
    "$load" "$port" index 1 5 | sed 's/^index /index while 4 clients search: /'
    wait $!
    "$load" "$port" post-then-index 1 5 | sed 's/^post-then-index /index right after a post: /'
    stop_board
  done
  awk -v a="$(field p50 <"$work/search-$(basename "$large")")" \
    -v b="$(field p50 <"$work/search-$(basename "$small")")" -v n="$posts" \
    'BEGIN { printf "search median at %d posts / at 10000: %.2f (target at most 3)\n", n, a / b }'
}

threads() {
  local seconds=${1:-3}
  shift || true
  local cores
  cores=$(nproc)
  echo "cores: $cores, 64 clients, ${seconds}s a run; the load runs on cores 8 and up"
  local one=0
  for n in 1 2 4 8; do
    pin=(taskset -c "0-$((n - 1))")
    start_floor "$n"
    start_board "$work/threads.db" --threads "$n" "$@"
    : >"$work/floor" && : >"$work/board"
    for _ in 1 2 3; do
      taskset -c "8-$((cores - 1))" "$load" "$floor_port" index 64 "$seconds" | rate >>"$work/floor"
      taskset -c "8-$((cores - 1))" "$load" "$port" index 64 "$seconds" | rate >>"$work/board"
    done
    stop_board
    stop_floor
    local b f
    b=$(median <"$work/board")
    f=$(median <"$work/floor")
    [[ $n == 1 ]] && one=$b
    awk -v n="$n" -v b="$b" -v f="$f" -v one="$one" 'BEGIN {
      printf "%d threads: board %d/s, floor %d/s, board/floor %.2f, board/board on 1 thread %.2f\n",
        n, b, f, b / f, b / one }'
  done
  pin=()
}

hostile() {
  local seconds=${1:-10}
  shift || true
  start_board "$work/hostile.db" "$@"
  echo "cores: $(nproc), ${seconds}s alone, then ${seconds}s attacked, then ${seconds}s idle, then ${seconds}s trickling"
  "$bench/hostile_load" "$port" "$seconds"
  stop_board
}

silence() {
  local seconds=${1:-5}
  echo "cores: $(nproc), open-files limit 1024, 2 threads, ${seconds}s a run"
  pin=(prlimit --nofile=1024 --)
  for headers in "" proxy; do
    for crowd in "9 44" "20 44" "100 8"; do
      start_board "$work/silence.db" --threads 2 --log-requests 0 ${headers:+--proxy-protocol}
      # shellcheck disable=SC2086 # the crowd's addresses and connections, two words
      "$bench/silence_flood" "$port" "$seconds" $crowd $headers
      stop_board
    done
  done
  pin=()
}

limits() {
  local seconds=${1:-3}
  local -A options=(
    [off]="--post-limit 0 --min-free-space 0"
    [limits]="--post-limit 1000000 --min-free-space 1G"
    [metrics]="--post-limit 1000000 --min-free-space 1G --metrics 127.0.0.1:0"
  )
  echo "cores: $(nproc), 64 clients, ${seconds}s a run; posts from 64 addresses, index from one"
  for _ in 1 2 3; do
    for config in off limits metrics; do
      # shellcheck disable=SC2086 # the options are words
      start_board "$work/$config.db" ${options[$config]}
      "$load" "$port" index 64 "$seconds" | sed "s/^/$config /" | tee /dev/stderr \
        | rate >>"$work/index-$config"
      "$load" "$port" post 64 "$seconds" 127.0.0.1 64 | sed "s/^/$config /" | tee /dev/stderr \
        | rate >>"$work/post-$config"
      stop_board
    done
  done
  for kind in index post; do
    local off
    off=$(median <"$work/$kind-off")
    for config in off limits metrics; do
      awk -v k="$kind" -v c="$config" -v r="$(median <"$work/$kind-$config")" -v off="$off" \
        'BEGIN { printf "%s, %s: %d/s, %.3f of off\n", k, c, r, r / off }'
    done
  done
}

# Index from one address, with each address's share of the connections (the
# default) and without it, in turn; the median of three runs each.
share() {
  local seconds=${1:-3}
  echo "cores: $(nproc), 64 clients from 127.0.0.1, ${seconds}s a run, on and off in turn"
  : >"$work/on" && : >"$work/off"
  # In the order on, off, off, on, on, off: a machine whose load drifts
  # favours neither.
  for way in on off off on on off; do
    if [[ $way == on ]]; then
      start_board "$work/share.db"
    else
      start_board "$work/share.db" --max-connections-per-address 0
    fi
    "$load" "$port" index 64 "$seconds" | sed "s/^/$way /" | tee /dev/stderr | rate >>"$work/$way"
    stop_board
  done
  awk -v on="$(median <"$work/on")" -v off="$(median <"$work/off")" \
    'BEGIN { printf "index from one address: share on %d/s, off %d/s, on/off %.3f\n", on, off, on / off }'
}

standard() {
  local clients=${1:-64} seconds=${2:-3}
  start_board "$work/board.db"
  # As many threads as the board runs by default.
  start_floor "$(nproc)"
  echo "cores: $(nproc), clients: $clients, ${seconds}s a run, board and floor on every core"
  for _ in 1 2 3; do
    "$load" "$floor_port" index "$clients" "$seconds" | sed 's/^/floor /' | tee -a "$work/floor"
    "$load" "$port" index "$clients" "$seconds" | sed 's/^/board /' | tee -a "$work/board"
  done
  for kind in search post; do
    "$load" "$port" "$kind" "$clients" "$seconds" | sed 's/^/board /'
  done
  # Posts sent as QUORVEL sends them, without closing: each waits until no
  # retransmission can still be coming, so a few clients show what one costs.
  "$load" "$port" client-post 8 "$seconds" | sed 's/^/board /'
  awk -v b="$(rate <"$work/board" | median)" -v f="$(rate <"$work/floor" | median)" \
    'BEGIN { printf "index: board %d/s, floor %d/s, ratio %.2f (target at least 0.70)\n", b, f, b / f }'
}

# Milliseconds since the epoch.
now_ms() { date +%s%3N; }

costly() {
  local posts=${1:-1000000}
  start_board "$(filled_board "$posts")"
  echo "$posts posts; one client at a time, a reply waited for 120 s at most"
  for bytes in 300 3000 65536; do
    timeout 120 "$load" "$port" "costly-$bytes" 1 1 ||
      echo "costly-$bytes: no reply within 120 s"
  done
  "$load" "$port" search 1 5 | sed 's/^search /ordinary search alone: /'
  timeout 150 "$load" "$port" costly-65536 8 20 >"$work/costly" &
  local costly_load=$!
  sleep 1
  { timeout 60 "$load" "$port" search 1 5 || echo "no reply within 60 s"; } |
    sed 's/^search /ordinary search beside 8 costly ones: /'
  echo "board peak RSS: $(sed -n 's/^VmHWM: *//p' "/proc/$board/status")"
  local started
  started=$(now_ms)
  kill "$board"
  while kill -0 "$board" 2>/dev/null && (($(now_ms) - started < 60000)); do sleep 0.01; done
  if kill -0 "$board" 2>/dev/null; then
    kill -9 "$board"
    echo "SIGTERM with 8 costly searches running: still running after 60 s, killed"
  else
    echo "SIGTERM with 8 costly searches running: ended after $(($(now_ms) - started)) ms"
  fi
  wait "$board" 2>/dev/null || true
  wait "$costly_load" || true
  cat "$work/costly"
}

# Starts a board on $1; sets $took to the milliseconds until its "listening
# on" line.
timed_start() {
  local started
  started=$(now_ms)
  start_board "$1"
  took=$(($(now_ms) - started))
}

# Whether one $1 request of board_load's to the board on $port was
# answered, a post stored: one exchange, sent as board_load sends it. A run
# so short may end before its client has begun: then it is run again.
answered() {
  local said
  while said=$("$load" "$port" "$1" 1 0.001) && [[ $said == *"requests/s=0 "*"failures=0" ]]; do :; done
  [[ $said == *"failures=0" ]]
}

starts() {
  local db took
  db=$(filled_board "${1:-1000000}")
  # The first start may follow a fill, which leaves no mark of a clean stop.
  start_board "$db"
  stop_board
  for round in 1 2 3; do
    timed_start "$db"
    echo "after a clean stop ($round): listening after $took ms"
    stop_board
  done
  for round in 1 2 3; do
    start_board "$db"
    kill -9 "$board"
    wait "$board" 2>/dev/null || true
    local started index search post
    started=$(now_ms)
    start_board "$db"
    took=$(($(now_ms) - started))
    answered index && index=$(($(now_ms) - started))
    answered search && search=$(($(now_ms) - started))
    # Told to try again while the check goes on, a post is sent again.
    until answered post; do :; done
    post=$(($(now_ms) - started))
    echo "after kill -9 ($round): listening after $took ms, index answered after ${index:-never} ms," \
      "search after ${search:-never} ms, a post stored after $post ms"
    grep -E "checking|checked" "$work/log" || true
    stop_board
  done
}

# The searches of words on each board size, by this board and, with
# QUORVEL_BENCH_BEFORE, by that one in turn.
word_searches() {
  local sizes=("$@")
  [[ ${#sizes[@]} -gt 0 ]] || sizes=(60000 300000 1000000)
  local boards=("$root/build/quorvel-board")
  [[ -z ${QUORVEL_BENCH_BEFORE:-} ]] || boards=("$QUORVEL_BENCH_BEFORE" "${boards[@]}")
  local kinds=(word words far-rare closed-paragraph-1000 index)
  echo "cores: $(nproc); 2 s a run, each board in turn, two rounds"
  for posts in "${sizes[@]}"; do
    local db
    db=$(filled_board "$posts")
    for _ in 1 2; do
      for b in "${!boards[@]}"; do
        QUORVEL_BENCH_BOARD=${boards[$b]} start_board "$db"
        for kind in "${kinds[@]}"; do
          for clients in 1 8; do
            timeout 120 "$load" "$port" "$kind" "$clients" 2 |
              tee -a "$work/words-$posts-$b" | sed "s/^/$posts posts, board $b: /"
          done
        done
        stop_board
      done
    done
    if [[ ${#boards[@]} -eq 2 ]]; then
      for kind in "${kinds[@]}"; do
        for clients in 1 8; do
          local p99s=()
          for b in 0 1; do
            p99s+=("$(grep "^$kind *clients=$clients " "$work/words-$posts-$b" | field p99 | sort -n | head -1)")
          done
          awk -v n="$posts" -v k="$kind" -v c="$clients" -v a="${p99s[0]}" -v b="${p99s[1]}" \
            'BEGIN { printf "%d posts, %s, %d clients: p99 before %.3f ms, after %.3f ms, after/before %.3f\n", n, k, c, a, b, b / a }'
        done
      done
    fi
  done
}

# Pasted paragraphs, left open as QUORVEL leaves them, each beside the same
# search half-closed, in turn, three rounds: the median p50 of each.
long_searches() {
  local posts=${1:-1000000}
  start_board "$(filled_board "$posts")"
  echo "$posts posts; one client, 2 s a run, half-closed then left open, three rounds"
  for bytes in 300 535 536 1000 3000; do
    : >"$work/closed" && : >"$work/open"
    for _ in 1 2 3; do
      "$load" "$port" "closed-paragraph-$bytes" 1 2 | field p50 >>"$work/closed"
      "$load" "$port" "paragraph-$bytes" 1 2 | field p50 >>"$work/open"
    done
    awk -v n="$bytes" -v c="$(median <"$work/closed")" -v o="$(median <"$work/open")" \
      'BEGIN { printf "search of %d bytes, p50: left open %.3f ms, half-closed %.3f ms, ratio %.2f (target at most 1.5)\n", n, o, c, o / c }'
  done
  stop_board
}

fairness() {
  local seconds=${1:-10} posts=${2:-1000000}
  start_board "$(filled_board "$posts")"
  echo "$posts posts; $seconds s a run"
  "$load" "$port" search 1 "$seconds" | sed 's/^search /ordinary search alone: /'
  "$load" "$port" costly-32 256 $((seconds + 4)) 127.0.0.1 1 >"$work/flood" &
  local flood=$!
  sleep 2
  { timeout $((seconds + 60)) "$load" "$port" search 1 "$seconds" || echo "no reply"; } |
    sed 's/^search /ordinary search from another address beside them: /'
  wait "$flood" || true
  sed 's/^costly-32 /the 256 costly loops from one address: /' "$work/flood"
  stop_board
}

# A board of $1 ordinary posts after 20,000 of 3,000 "z" each, such as an
# attacker leaves behind: a search of a longer run of "z" checks every one
# of them, and the ordinary searches of two letters, which look through
# the newest posts, look through ordinary ones. Made once and kept.
crowd_board() {
  local db=$bench/crowd-board-$1.db
  if [[ ! -f $db ]]; then
    start_board "$db.new"
    stop_board
    sqlite3 "$db.new" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
      WHERE i < 20000) INSERT INTO posts(name, article)
      SELECT 'zed' || i, replace(hex(zeroblob(1500)), '0', 'z') FROM n"
    "$bench/fill_board" "$db.new" "$1" >"$db.sizes"
    rm -f "$db.new-clean-stop"
    mv "$db.new" "$db"
  fi
  echo "$db"
}

# The ordinary search alone, then beside 50 clients that loop a costly
# search from one address, then from 20, on the board at $port; the index
# beside each, from a client of its own.
crowd_round() {
  local seconds=$1 sources
  "$load" "$port" index 1 "$seconds" >"$work/index" &
  "$load" "$port" search 1 "$seconds" | sed 's/^search /ordinary search alone: /'
  wait $!
  sed 's/^index /index beside it: /' "$work/index"
  for sources in 1 20; do
    "$load" "$port" z-3100 50 $((seconds + 4)) 127.0.0.1 "$sources" >"$work/flood" &
    local flood=$!
    sleep 2
    "$load" "$port" index 1 "$seconds" >"$work/index" &
    { timeout $((seconds + 60)) "$load" "$port" search 1 "$seconds" || echo "no reply"; } |
      sed "s/^search /ordinary search beside them from $sources address(es), target p99 at most 100 ms: /"
    wait $!
    sed 's/^index /index beside them: /' "$work/index"
    wait "$flood" || true
    sed "s/^z-3100 /the 50 costly loops from $sources address(es): /" "$work/flood"
  done
}

crowd() {
  local seconds=${1:-10} posts=${2:-100000} db uri
  db=$(crowd_board "$posts")
  echo "$posts ordinary posts after 20,000 of 3,000 \"z\"; $seconds s a run"
  echo "SQLite:"
  start_board "$db"
  crowd_round "$seconds"
  stop_board
  bash "$root/scripts/test-postgres.sh" start "$work/pg" >/dev/null
  uri=$(bash "$root/scripts/test-postgres.sh" fresh "$work/pg" crowd)
  start_board "$uri"
  stop_board
  sqlite3 -csv "$db" "SELECT name, article FROM posts ORDER BY id" |
    psql -q "$uri" -c "\copy posts(name, article) FROM STDIN WITH (FORMAT csv)"
  psql -q "$uri" -c "VACUUM ANALYZE posts"
  echo "PostgreSQL:"
  start_board "$uri"
  crowd_round "$seconds"
  stop_board
  bash "$root/scripts/test-postgres.sh" destroy "$work/pg" >/dev/null
}

wal() {
  local seconds=${1:-60}
  cp "$(filled_board 10000)" "$work/wal.db"
  start_board "$work/wal.db"
  "$load" "$port" search 16 "$seconds" >"$work/wal-search" &
  local searching=$!
  "$load" "$port" post 16 "$seconds" >"$work/wal-post" &
  local posting=$!
  local largest=0 size
  while kill -0 "$posting" 2>/dev/null; do
    size=$(stat -c %s "$work/wal.db-wal" 2>/dev/null || echo 0)
    ((size > largest)) && largest=$size
    sleep 0.2
  done
  wait "$searching" "$posting"
  cat "$work/wal-search" "$work/wal-post"
  echo "largest WAL in $seconds s: $((largest / 1000000)) MB; database: $(($(stat -c %s "$work/wal.db") / 1000000)) MB"
  local started
  started=$(now_ms)
  stop_board
  echo "SIGTERM afterwards: ended after $(($(now_ms) - started)) ms"
}

case ${1:-} in
  big) shift && big "$@" ;;
  costly) shift && costly "$@" ;;
  fairness) shift && fairness "$@" ;;
  crowd) shift && crowd "$@" ;;
  wal) shift && wal "$@" ;;
  long) shift && long_searches "$@" ;;
  words) shift && word_searches "$@" ;;
  start) shift && starts "$@" ;;
  threads) shift && threads "$@" ;;
  hostile) shift && hostile "$@" ;;
  silence) shift && silence "$@" ;;
  limits) shift && limits "$@" ;;
  share) shift && share "$@" ;;
  *) standard "$@" ;;
esac
