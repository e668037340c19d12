#!/usr/bin/env bash
# Drives the real QUORVEL window under a real window manager (openbox on
# Xvfb), through the window system as a user would, while a board answers
# each request only after a delay: keys typed during a slow exchange are
# handled only once it has ended, so the board sees one request at a time;
# and the window manager's close request (Alt+F4, which openbox turns into a
# WM_DELETE_WINDOW message) ends the program at once, with status 0, long
# before the board would have answered, and reports no failure; and at twice
# the scale the window opens no larger than the screen, and on a small
# screen its frame fits too.
# Usage: window_manager.sh QUORVEL FIXTURE_BOARD OUTPUT_DIR
set -euo pipefail
quorvel=$1 fixture=$2 work=$3
# shellcheck source=tests/desktop_steps.sh
source "$(dirname "$0")/desktop_steps.sh"
need_programs Xvfb xauth mcookie xdpyinfo xprop xwininfo xdotool openbox ss
start_scripted_board "$fixture" "$work" $'Welcome to the slow board\n' 8000

status=0
bash "$(dirname "$0")/../scripts/with-virtual-display.sh" \
  bash "$(dirname "$0")/window_manager_inside.sh" "$quorvel" "$port" "$work" || status=$?
# At twice the scale on a 1024x768 screen, the frame fits as well.
if [[ $status -eq 0 ]]; then
  bash "$(dirname "$0")/../scripts/with-virtual-display.sh" -s "-screen 0 1024x768x24" \
    bash "$(dirname "$0")/small_screen_inside.sh" "$quorvel" "$work" || status=$?
fi

# The board logs a request once it is done with its connection, 8 s after
# it came, and waits 5 s at most for what is still under way when it is
# told to stop: it is told once it holds no connection open, the one that
# the closed window left among them, 20 s at most.
for _ in $(seq 200); do
  [[ -z $(ss -Htn state established state close-wait "( sport = :$port )") ]] && break
  sleep 0.1
done
kill -TERM "$board_pid"
wait "$board_pid" || true
[[ $status -eq 0 ]] || exit "$status"

# The first index, then the request typed during its wait, sent only once
# it had ended; the close came while the board still held that second one.
expected=$'index\nalice'
actual=$(cat "$work/requests.log")
if [[ $actual != "$expected" ]]; then
  echo "the board received:"
  cat "$work/requests.log"
  exit 1
fi
echo "window manager: passed"
