#!/usr/bin/env bash
# Installs what is missing, builds, starts a demo board on this machine and
# opens the QUORVEL window. The board stops when the window closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Before a minute of installing and building: without a display the window
# cannot open. A -platform among the arguments, or QT_QPA_PLATFORM, names
# where it opens instead.
if [[ -z ${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-} && " $* " != *" -platform "* ]]; then
  echo "No display: DISPLAY and WAYLAND_DISPLAY are both unset, so the window cannot open." >&2
  echo "Run it in a terminal of a desktop session, or over ssh -X from one." >&2
  exit 1
fi
bash "$root/scripts/install-deps.sh"
# Only the two programs: the tests and benchmarks wait for scripts/test.sh.
bash "$root/scripts/build.sh" "$root/build" --target quorvel quorvel-board

demo=$root/build/demo
mkdir -p "$demo"
board_pid=""
trap '[[ -n $board_pid ]] && kill "$board_pid" 2>/dev/null; true' EXIT

# Port 1000 is the client's default; an ordinary user may not bind it, so
# the first free port from 8000 on serves instead.
for port in 1000 $(seq 8000 8099); do
  "$root/build/quorvel-board" --listen "127.0.0.1:$port" --db "$demo/board.db" \
    2>"$demo/board.log" &
  board_pid=$!
  for _ in $(seq 50); do
    grep -q "listening on" "$demo/board.log" && break
    kill -0 "$board_pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q "listening on" "$demo/board.log"; then
    break
  fi
  wait "$board_pid" 2>/dev/null || true
  board_pid=""
done
if [[ -z $board_pid ]]; then
  echo "Could not start the demo board:" >&2
  cat "$demo/board.log" >&2
  exit 1
fi

if [[ $port == 1000 ]]; then
  echo "Demo board running. In the window, type host 127.0.0.1 and leave the port empty (1000)."
else
  echo "Demo board running. In the window, type host 127.0.0.1 and port $port."
fi
echo "Board log: $demo/board.log"
"$root/build/quorvel" "$@"
