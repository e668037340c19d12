#!/usr/bin/env bash
# Boards on a highly available PostgreSQL through its faults: three
# PostgreSQL 15 nodes under Patroni on 127.0.0.11-13 (synchronous_mode and
# synchronous_mode_strict), etcd with its v2 API on 127.0.0.21-23, HAProxy
# on port 5000 in front of the node that Patroni's /primary check names.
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

etcd_hosts=127.0.0.21:2379,127.0.0.22:2379,127.0.0.23:2379
cluster=e1=http://127.0.0.21:2380,e2=http://127.0.0.22:2380,e3=http://127.0.0.23:2380
for n in 1 2 3; do
  "${as_owner[@]}" etcd --name "e$n" --data-dir "$work/e$n" --enable-v2=true \
    --listen-client-urls "http://127.0.0.2$n:2379" --advertise-client-urls "http://127.0.0.2$n:2379" \
    --listen-peer-urls "http://127.0.0.2$n:2380" --initial-advertise-peer-urls "http://127.0.0.2$n:2380" \
    --initial-cluster "$cluster" --initial-cluster-state new --initial-cluster-token quorvel \
    >"$work/etcd$n.log" 2>&1 &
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
for n in 1 2 3; do
  mkdir -p "$work/n$n"
  cat >"$work/n$n.yml" <<EOF
scope: quorvel
name: n$n
restapi:
  listen: 127.0.0.1$n:8008
  connect_address: 127.0.0.1$n:8008
etcd:
  hosts: $etcd_hosts
bootstrap:
  dcs:
    ttl: 10
    loop_wait: 2
    retry_timeout: 4
    synchronous_mode: true
    synchronous_mode_strict: true
    postgresql:
      use_pg_rewind: true
      parameters:
        wal_sender_timeout: 5s
        wal_log_hints: "on"
  initdb:
    - encoding: UTF8
    - locale: C.UTF-8
  pg_hba:
    - local all all trust
    - host all all 127.0.0.0/8 trust
    - host replication all 127.0.0.0/8 trust
postgresql:
  listen: 127.0.0.1$n:5432
  connect_address: 127.0.0.1$n:5432
  data_dir: $work/n$n/data
  bin_dir: /usr/lib/postgresql/15/bin
  pgpass: $work/n$n/pgpass
  authentication:
    superuser: {username: postgres, password: postgres}
    replication: {username: replicator, password: replicator}
    rewind: {username: postgres, password: postgres}
  parameters:
    unix_socket_directories: $work/n$n
EOF
  chown -R --reference="$work" "$work/n$n" "$work/n$n.yml"
done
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
  /usr/lib/postgresql/15/bin/psql -h "127.0.0.1${at#n}" -p 5432 -U postgres -qAt "$@"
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
on_leader -d postgres -c "CREATE DATABASE quorvel"
# HAProxy takes each node for up until its first checks say otherwise.
sleep 3

board_on() {
  local log=$work/board-$1.log
  "$root/build/quorvel-board" --listen 127.0.0.1:0 --db "$2" --post-limit 0 --min-free-space 0 \
    --threads 4 2>"$log" &
  pids+=($!)
  disown
  until grep -q "listening on" "$log"; do sleep 0.05; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log")
}
board_on a "postgresql://postgres@127.0.0.1:5000/quorvel"
port_a=$port
board_on b "postgresql://postgres@127.0.0.11:5432,127.0.0.12:5432,127.0.0.13:5432/quorvel"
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
