#!/usr/bin/env bash
# Boards on a highly available PostgreSQL through its faults: three
# PostgreSQL 15 nodes under Patroni on 127.0.0.11-13 (synchronous_mode and
# synchronous_mode_strict), etcd with its v2 API on 127.0.0.21-23, each
# from docs/operating.md's files (data/patroni.yml, data/etcd) on these
# addresses, the boards' role and database made by data/patroni-board.sql,
# HAProxy on port 5000 in front of the node that Patroni's /primary check names.
# Board A reaches the database through HAProxy, board B with the nodes'
# multi-host URI; 24 posters post to them, half each, all the time. One
# fault after the other:
#
#   death       the leader's Patroni and PostgreSQL killed (SIGKILL)
#   freeze      the leader's processes stopped (SIGSTOP) for 40 s
#   switchover  patronictl switchover to another node
#   standby     the synchronous standby's processes stopped for 40 s
#
# For each it reports the posts acknowledged but not in the database (must
# be 0), those answered "Not stored" that are in it (must be 0), those
# answered "may have been stored", and the longest time between two posts
# answered "Stored".
#
#   bench/patroni_failover.sh [SECONDS_AFTER_EACH_FAULT]
#
# Needs patroni, etcd-server, etcd-client, haproxy and postgresql-15
# (scripts/install-deps.sh --bench); run as root, it runs the database
# nodes as the postgres user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
after=${1:-30}
for program in patroni patronictl etcd haproxy /usr/lib/postgresql/15/bin/postgres; do
  command -v "$program" >/dev/null || {
    echo "needs $program: bash scripts/install-deps.sh --bench" >&2
    exit 1
  }
done
bash "$root/scripts/build.sh" "$root/build" >/dev/null
work=$(mktemp -d /tmp/quorvel-patroni.XXXXXX)
chmod 755 "$work"
as_owner=()
if [[ $(id -u) == 0 ]]; then
  chown postgres: "$work"
  # setpriv runs the program itself, whose pid is then the one to end.
  as_owner=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done
  for data in "$work"/n*/data; do
    local postmaster
    postmaster=$(head -1 "$data/postmaster.pid" 2>/dev/null || true)
    if [[ -n $postmaster ]]; then
      # shellcheck disable=SC2046 # one pid a word
      kill -KILL "$postmaster" $(pgrep -P "$postmaster") 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Each member's settings are docs/operating.md's data/etcd, on this machine's
# addresses (member n's 192.0.2.3n becomes 127.0.0.2n) and in this run's
# folder.
for n in 1 2 3; do
  sed -e "s/^ETCD_NAME=\"db1\"$/ETCD_NAME=\"db$n\"/" \
    -e "/^ETCD_INITIAL_CLUSTER=/!s/192\.0\.2\.31:/127.0.0.2$n:/" \
    -e '/^ETCD_INITIAL_CLUSTER=/s/192\.0\.2\.3\([1-3]\):/127.0.0.2\1:/g' \
    -e "s|^ETCD_DATA_DIR=.*|ETCD_DATA_DIR=$work/e$n|" \
    -e '/^ETCD_/!d' -e 's/"//g' "$root/data/etcd" >"$work/etcd$n.env"
  grep -q "^ETCD_LISTEN_CLIENT_URLS=http://127.0.0.2$n:2379$" "$work/etcd$n.env" || {
    echo "data/etcd no longer takes 127.0.0.2$n where this expects it" >&2
    exit 1
  }
  # shellcheck disable=SC2046 # one setting a word
  env $(cat "$work/etcd$n.env") "${as_owner[@]}" etcd >"$work/etcd$n.log" 2>&1 &
  pids+=($!)
  disown
done

declare -A patroni
start_node() {
  local n=$1
  "${as_owner[@]}" patroni "$work/n$n.yml" >>"$work/patroni$n.log" 2>&1 &
  patroni[$n]=$!
  pids+=($!)
  disown
}
# Each node's file is docs/operating.md's data/patroni.yml, on this machine's
# addresses (node n's 192.0.2.3n becomes 127.0.0.1n, its etcd 127.0.0.2n)
# and in this run's folder; a socket folder of its own, as the three share
# port 5432.
for n in 1 2 3; do
  mkdir -p "$work/n$n"
  sed -e "s/^name: db1$/name: n$n/" \
    -e "s/192\.0\.2\.31:\(8008\|5432\)/127.0.0.1$n:\1/" \
    -e 's/192\.0\.2\.3\([1-3]\):2379/127.0.0.2\1:2379/g' \
    -e 's|192\.0\.2\.0/24|127.0.0.0/8|' \
    -e "s|^  data_dir: .*|  data_dir: $work/n$n/data|" \
    -e "s|^  pgpass: .*|  pgpass: $work/n$n/pgpass|" \
    "$root/data/patroni.yml" >"$work/n$n.yml"
  printf '  parameters:\n    unix_socket_directories: %s\n' "$work/n$n" >>"$work/n$n.yml"
  for address in "127.0.0.1$n:8008" "127.0.0.1$n:5432" "127.0.0.21:2379" "$work/n$n/data"; do
    grep -q "$address" "$work/n$n.yml" || {
      echo "data/patroni.yml no longer takes $address where this expects it" >&2
      exit 1
    }
  done
  chown -R --reference="$work" "$work/n$n" "$work/n$n.yml"
done
# The passwords that those files hold, which this run keeps.
superuser_password=$(sed -n 's/.*superuser: {username: postgres, password: \(.*\)}$/\1/p' "$root/data/patroni.yml")
board_password=$(sed -n "s/.*PASSWORD '\(.*\)';$/\1/p" "$root/data/patroni-board.sql")
# The first bootstraps the cluster, and the others copy it.
start_node 1
sleep 5
start_node 2
start_node 3

patronictl_() { "${as_owner[@]}" patronictl -c "$work/n1.yml" "$@"; }
# The member that holds `role` (leader, sync_standby), once there is one.
member() {
  patronictl_ list -f json 2>/dev/null |
    python3 -c "import json,sys; print(next((m['Member'] for m in json.load(sys.stdin) if m['Role'].replace(' ','_').lower().startswith('$1')), ''))"
}
wait_healthy() {
  for _ in $(seq 300); do
    local listed
    listed=$(patronictl_ list -f json 2>/dev/null || true)
    if python3 -c "
import json,sys
m=json.loads(sys.argv[1] or '[]')
ok=len(m)==3 and sum(x['Role']=='Leader' for x in m)==1 and any(x['Role']=='Sync Standby' for x in m) and all(x['State'] in ('running','streaming') for x in m)
sys.exit(0 if ok else 1)" "$listed"; then
      return 0
    fi
    sleep 0.5
  done
  echo "the cluster did not become healthy:" >&2
  patronictl_ list >&2 || true
  exit 1
}
wait_healthy
leader=$(member leader)
# psql on the leader itself, whatever HAProxy's checks say yet.
on_leader() {
  local at
  at=$(member leader)
  PGPASSWORD=$superuser_password /usr/lib/postgresql/15/bin/psql -h "127.0.0.1${at#n}" -p 5432 \
    -U postgres -qAt "$@"
}

cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 1000
defaults
  mode tcp
  timeout connect 2s
  timeout client 30m
  timeout server 30m
listen primary
  bind 127.0.0.1:5000
  option httpchk OPTIONS /primary
  http-check expect status 200
  default-server inter 1s fall 2 rise 2 on-marked-down shutdown-sessions
  server n1 127.0.0.11:5432 check port 8008
  server n2 127.0.0.12:5432 check port 8008
  server n3 127.0.0.13:5432 check port 8008
EOF
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
disown
# The boards' role and database, as docs/operating.md makes them.
on_leader -d postgres -f "$root/data/patroni-board.sql"
# HAProxy takes each node for up until its first checks say otherwise.
sleep 3

board_on() {
  local log=$work/board-$1.log
  PGPASSWORD=$board_password "$root/build/quorvel-board" --listen 127.0.0.1:0 --db "$2" \
    --post-limit 0 --min-free-space 0 --threads 4 2>"$log" &
  pids+=($!)
  disown
  until grep -q "listening on" "$log"; do sleep 0.05; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log")
}
board_on a "postgresql://board@127.0.0.1:5000/quorvel"
port_a=$port
board_on b "postgresql://board@127.0.0.11:5432,127.0.0.12:5432,127.0.0.13:5432/quorvel"
port_b=$port

# The processes of node `n`: its Patroni and the PostgreSQL it runs.
node_processes() {
  local n=$1 postmaster
  echo "${patroni[$n]}"
  postmaster=$(head -1 "$work/n$n/data/postmaster.pid" 2>/dev/null || true)
  if [[ -n $postmaster ]]; then
    echo "$postmaster"
    pgrep -P "$postmaster" || true
  fi
}
signal_node() {
  local n=$2
  # shellcheck disable=SC2046 # one pid a word
  kill "-$1" $(node_processes "$n") 2>/dev/null || true
}

printf '%-11s %8s %6s %8s %11s %12s %14s\n' fault posts stored lost "not stored" "may be" "longest gap"
for fault in death freeze switchover standby; do
  wait_healthy
  leader=$(member leader)
  standby=$(member sync_standby)
  out=$work/$fault.posts
  "$root/build/bench/failover_posters" "$port_a" "$port_b" 24 $((after + 45)) "$fault" >"$out" &
  posters=$!
  sleep 5
  case $fault in
    death)
      signal_node KILL "${leader#n}"
      sleep "$after"
      start_node "${leader#n}"
      ;;
    freeze)
      signal_node STOP "${leader#n}"
      sleep 40
      signal_node CONT "${leader#n}"
      ;;
    switchover)
      others=$(patronictl_ list -f json | python3 -c "import json,sys; print(next(m['Member'] for m in json.load(sys.stdin) if m['Role']!='Leader'))")
      patronictl_ switchover --leader "$leader" --candidate "$others" --force >/dev/null
      ;;
    standby)
      signal_node STOP "${standby#n}"
      sleep 40
      signal_node CONT "${standby#n}"
      ;;
  esac
  wait "$posters"
  wait_healthy
  on_leader -d quorvel -c "SELECT name FROM posts WHERE name LIKE '$fault%'" | sort >"$work/$fault.stored"
  gap=$(awk '$3 ~ /^Stored_post/ { print $1 }' "$out" | sort -n |
    awk 'NR > 1 && $1 - last > gap { gap = $1 - last } { last = $1 } END { printf "%.2f", gap / 1000 }')
  awk -v stored="$work/$fault.stored" -v fault="$fault" -v gap="$gap" '
    BEGIN { while ((getline name < stored) > 0) in_db[name] = 1 }
    { posts++ }
    $3 ~ /^Stored_post/ { acked++; if (!($2 in in_db)) lost++ }
    $3 ~ /^Not_stored/ && ($2 in in_db) { misreported++ }
    $3 ~ /^The_post_may/ { maybe++ }
    END { printf "%-11s %8d %6d %8d %11d %12d %12s s\n", fault, posts, acked, lost, misreported, maybe, gap }
  ' "$out"
done
