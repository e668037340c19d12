#!/usr/bin/env bash
# scripts/commit-subjects.sh --message over a table of subjects: those the
# rule lets through and those it must name.
# Usage: commit_subjects.sh SCRIPT WORK_FOLDER
set -euo pipefail
script=$1
work=$2
mkdir -p "$work"
failures=0
check() {
  local expected=$1 message=$2 got=allowed
  printf '%b' "$message" >"$work/message"
  bash "$script" --message "$work/message" 2>"$work/err" || got=refused
  if [[ $got != "$expected" ]]; then
    echo "FAIL: \"$message\" is $got, expected $expected" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
}
seventy_two=$(printf 'Board: %065d' 0)
check allowed 'Board: one writer for PostgreSQL posts\n\nWhy, at length.\n'
check allowed 'PostgreSQL store: a closed link is retried\n'
check allowed '# a comment git wrote\n\nTests: the subject after it is the one checked\n'
check allowed "$seventy_two\n"
check refused "${seventy_two}x\n"
check refused 'one writer for PostgreSQL posts\n'
check refused 'board: an area in lower case\n'
check refused 'Board:no blank after the colon\n'
check refused 'Board: \n'
check refused 'Board and its store and more: too many words in the area\n'
check refused '\n\n'
[[ $failures -eq 0 ]] || exit 1
echo "every case as expected"
