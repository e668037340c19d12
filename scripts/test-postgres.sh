#!/usr/bin/env bash
# A private PostgreSQL 15 for the tests, in a scratch folder, on a Unix
# socket only, with trust for local connections: nothing outside the folder
# can reach it.
#
#   scripts/test-postgres.sh start DIR   initdb (once) and start; prints the URI
#                                        of an empty database for the board
#   scripts/test-postgres.sh stop DIR    stop it
#   scripts/test-postgres.sh fresh DIR NAME   create database NAME, print its URI
#
# As root, PostgreSQL runs as the postgres user, since it refuses root. It
# exits 77 when PostgreSQL is not installed, or when it would need root.
set -euo pipefail
bin=/usr/lib/postgresql/15/bin
command=$1
dir=$(realpath -m "$2")
[[ -x $bin/postgres ]] || { echo "PostgreSQL 15 is not installed" >&2; exit 77; }
as_owner=()
if [[ $(id -u) == 0 ]]; then
  id postgres >/dev/null 2>&1 || { echo "no postgres user" >&2; exit 77; }
  as_owner=(runuser -u postgres --)
fi
port=5432
uri() { echo "postgresql:///$1?host=$dir&port=$port&user=postgres"; }
case $command in
  start)
    mkdir -p "$dir"
    [[ ${#as_owner[@]} == 0 ]] || chown postgres: "$dir"
    if [[ ! -f $dir/data/PG_VERSION ]]; then
      "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 \
        --locale=C.UTF-8 >"$dir/initdb.log"
    fi
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-c listen_addresses='' -k $dir -p $port -c fsync=on" start >/dev/null
    ;;
  stop)
    [[ ! -f $dir/data/postmaster.pid ]] || "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
  fresh)
    PGOPTIONS='-c client_min_messages=warning' "${as_owner[@]}" "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -qAt \
      -c "DROP DATABASE IF EXISTS \"$3\"" -c "CREATE DATABASE \"$3\"" >/dev/null
    uri "$3"
    ;;
esac
