#!/usr/bin/env bash
# scripts/include-boundaries.sh over a small tree of its own, one include a
# case: those it must let through and those it must name.
# Usage: include_boundaries.sh SCRIPT WORK_FOLDER
set -euo pipefail
script=$1
work=$2
failures=0
# Each case: the file, the include it holds, and whether it may.
check() {
  local file=$1 included=$2 expected=$3 got=allowed
  rm -rf "$work"
  mkdir -p "$work/src" "$work/server" "$work/wire/include/wire"
  touch "$work/src/exchange.hpp" "$work/server/log.hpp" "$work/wire/include/wire/utf8.hpp"
  printf '#include <string>\n  #include "%s"\n' "$included" >"$work/$file"
  bash "$script" "$work" 2>"$work.err" || got=refused
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $file including \"$included\" is $got, expected $expected" >&2
    cat "$work.err" >&2
    failures=$((failures + 1))
  elif [[ $got == refused ]] && ! grep -q "^$file:2: " "$work.err"; then
    echo "FAIL: $file including \"$included\" is refused without its line" >&2
    failures=$((failures + 1))
  fi
}
check src/client.cpp wire/utf8.hpp allowed
check src/client.cpp exchange.hpp allowed
check server/answers.cpp log.hpp allowed
check server/answers.cpp wire/utf8.hpp allowed
check wire/utf8.cpp wire/utf8.hpp allowed
check server/answers.cpp src/exchange.hpp refused
check server/answers.cpp exchange.hpp refused
check server/answers.cpp ../src/exchange.hpp refused
check src/client.cpp log.hpp refused
check src/client.cpp server/log.hpp refused
check src/client.cpp wire/../../server/log.hpp refused
check wire/utf8.cpp utf8.hpp refused
check wire/include/wire/utf8.hpp exchange.hpp refused
rm -rf "$work" "$work.err"
[[ $failures -eq 0 ]] && echo "all include cases as expected"
exit $((failures > 0))
