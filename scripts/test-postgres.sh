#!/usr/bin/env bash
# A private PostgreSQL 15 for the tests, on a Unix socket only, with trust
# for local connections: nothing outside this machine's users can reach it.
#
#   scripts/test-postgres.sh start DIR         initdb (once) and start it
#   scripts/test-postgres.sh stop DIR          stop it
#   scripts/test-postgres.sh destroy DIR       stop it and remove it
#   scripts/test-postgres.sh fresh DIR NAME    create an empty database NAME
#                                              and print its URI
#   scripts/test-postgres.sh standby DIR PRIMARY
#                                              make DIR a streaming standby of
#                                              the one in PRIMARY (pg_basebackup),
#                                              start it and wait until it streams
#   scripts/test-postgres.sh promote DIR       make the standby in DIR a primary
#   scripts/test-postgres.sh sql DIR DB SQL... run each SQL on its database DB,
#                                              printing the rows
#
# The cluster and its socket live in a short folder of their own under /tmp,
# named after DIR, which DIR/where names: a socket's path must fit in 107
# bytes, and as root PostgreSQL runs as the postgres user, which must reach
# its folder. It exits 77 when PostgreSQL is not installed, or when it would
# need root and there is no postgres user.
set -euo pipefail
bin=/usr/lib/postgresql/15/bin
command=$1
dir=$(realpath -m "$2")
[[ -x $bin/postgres ]] || { echo "PostgreSQL 15 is not installed" >&2; exit 77; }
as_owner=()
if [[ $(id -u) == 0 ]]; then
  id postgres >/dev/null 2>&1 || { echo "no postgres user" >&2; exit 77; }
  as_owner=(runuser -u postgres --)
  # A root folder that only root may enter, as in some chroots, keeps the
  # postgres user from PostgreSQL's own programs.
  "${as_owner[@]}" test -x "$bin/postgres" ||
    { echo "the postgres user cannot run $bin/postgres here" >&2; exit 77; }
fi
port=5432
cluster_of() { local where; where=$(cat "$1/where") && echo "$where"; }
sql_on() {
  local cluster=$1 database=$2
  shift 2
  local statements=()
  for statement in "$@"; do statements+=(-c "$statement"); done
  PGOPTIONS='-c client_min_messages=warning' "$bin/psql" -h "$cluster" -p "$port" -U postgres \
    -d "$database" -qAt "${statements[@]}"
}
case $command in
  start)
    cluster=/tmp/quorvel-pg-$(printf '%s' "$dir" | md5sum | cut -c1-12)
    mkdir -p "$dir" "$cluster"
    [[ ${#as_owner[@]} == 0 ]] || chown postgres: "$cluster"
    chmod 700 "$cluster"
    echo "$cluster" >"$dir/where"
    if [[ ! -f $cluster/data/PG_VERSION ]]; then
      "${as_owner[@]}" "$bin/initdb" -D "$cluster/data" -U postgres --auth=trust -E UTF8 \
        --locale=C.UTF-8 >"$dir/initdb.log"
    fi
    # One left running by a run that was cut short serves this one.
    if "${as_owner[@]}" "$bin/pg_ctl" -D "$cluster/data" status >/dev/null 2>&1; then
      exit 0
    fi
    "${as_owner[@]}" "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -t 30 \
      -o "-c listen_addresses='' -k $cluster -p $port" start >/dev/null
    ;;
  stop)
    [[ -f $dir/where ]] || exit 0
    cluster=$(cat "$dir/where")
    [[ ! -f $cluster/data/postmaster.pid ]] ||
      "${as_owner[@]}" "$bin/pg_ctl" -D "$cluster/data" -m fast -w stop >/dev/null
    ;;
  destroy)
    [[ -f $dir/where ]] || exit 0
    cluster=$(cat "$dir/where")
    [[ ! -f $cluster/data/postmaster.pid ]] ||
      "${as_owner[@]}" "$bin/pg_ctl" -D "$cluster/data" -m immediate -w stop >/dev/null
    rm -rf "$cluster" "$dir/where"
    ;;
  standby)
    primary=$(cluster_of "$(realpath -m "$3")")
    cluster=/tmp/quorvel-pg-$(printf '%s' "$dir" | md5sum | cut -c1-12)
    rm -rf "$cluster"
    mkdir -p "$dir" "$cluster"
    [[ ${#as_owner[@]} == 0 ]] || chown postgres: "$cluster"
    chmod 700 "$cluster"
    echo "$cluster" >"$dir/where"
    # A slot keeps on the primary what the standby has yet to take, so that
    # one stopped by a test catches up when it starts again. Its name is the
    # standby's own folder's.
    slot=standby_$(basename "$cluster" | tr -c 'a-z0-9\n' '_')
    "${as_owner[@]}" "$bin/pg_basebackup" -h "$primary" -p "$port" -U postgres -D "$cluster/data" \
      -R -X stream -c fast -C -S "$slot" >"$dir/basebackup.log" 2>&1
    "${as_owner[@]}" "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -t 30 \
      -o "-c listen_addresses='' -k $cluster -p $port" start >/dev/null
    for _ in $(seq 300); do
      [[ $(sql_on "$primary" postgres "SELECT count(*) FROM pg_stat_replication r
                              JOIN pg_replication_slots s ON s.active_pid = r.pid
                              WHERE s.slot_name = '$slot' AND r.state = 'streaming'") \
         == 1 ]] && exit 0
      sleep 0.1
    done
    echo "the standby in $dir does not stream from $3" >&2
    exit 1
    ;;
  promote)
    "${as_owner[@]}" "$bin/pg_ctl" -D "$(cluster_of "$dir")/data" -w -t 30 promote >/dev/null
    ;;
  sql)
    shift 2
    sql_on "$(cluster_of "$dir")" "$@"
    ;;
  fresh)
    cluster=$(cat "$dir/where")
    PGOPTIONS='-c client_min_messages=warning' "$bin/psql" -h "$cluster" -p "$port" -U postgres \
      -d postgres -qAt -c "DROP DATABASE IF EXISTS \"$3\"" -c "CREATE DATABASE \"$3\"" >/dev/null
    echo "postgresql:///$3?host=$cluster&port=$port&user=postgres"
    ;;
esac
