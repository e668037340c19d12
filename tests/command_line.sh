#!/usr/bin/env bash
# quorvel answers --help and --version, and takes Qt's options and nothing else.
# Usage: command_line.sh QUORVEL
set -uo pipefail
quorvel=$1
export QT_QPA_PLATFORM=offscreen
message=$("$quorvel" -style fusion extra 2>&1 >/dev/null)
code=$?
[[ $code -eq 2 && $message == *'unknown argument "extra"'* ]] || {
  echo "FAIL: an argument of its own gave $code: $message"
  exit 1
}
for option in --help --version; do
  printed=$("$quorvel" "$option" 2>&1)
  code=$?
  [[ $code -eq 0 && $printed == *quorvel* ]] || {
    echo "FAIL: $option gave $code: $printed"
    exit 1
  }
done
# Qt's own options are taken: the window opens and stays.
"$quorvel" -platform offscreen -style fusion >/dev/null 2>&1 &
pid=$!
sleep 1
kill -0 "$pid" 2>/dev/null || {
  echo "FAIL: quorvel with only Qt options did not keep running"
  exit 1
}
kill "$pid"
echo "command line: ok"
