#!/usr/bin/env bash
# Drives the real QUORVEL window under Xvfb with the keyboard, as a user
# would, and checks what the board received and what the screen shows.
# Usage: end_to_end.sh QUORVEL FIXTURE_BOARD OUTPUT_DIR
set -euo pipefail
quorvel=$1 fixture=$2 work=$3
# shellcheck source=tests/desktop_steps.sh
source "$(dirname "$0")/desktop_steps.sh"
need_programs Xvfb xauth mcookie xdpyinfo xdotool import convert
start_scripted_board "$fixture" "$work" $'Welcome to the test board\ntype\n    post_<name>_<article>\n'

bash "$(dirname "$0")/../scripts/with-virtual-display.sh" \
  bash "$(dirname "$0")/end_to_end_inside.sh" "$quorvel" "$port" "$work"

kill -TERM "$board_pid"
wait "$board_pid" || true

expected=$'index\nalice\npost_alice_my first_post'
actual=$(cat "$work/requests.log")
if [[ $actual != "$expected" ]]; then
  echo "the board received:"
  cat "$work/requests.log"
  exit 1
fi
grep -q "^Succesfully connected to ('127.0.0.1', $port)$" "$work/stdout.txt"

# Colours of the design, read off the screen: the window's gray10 at the
# left, where no element reaches and above the notice's bar at the bottom,
# and the heading's gray15 at its top.
pixel() { convert "$work/after_upload.png" -format "%[pixel:p{$1,$2}]" info:; }
read -r wx wy < <(sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p' "$work/geometry.txt")
corner=$(pixel $((wx + 5)) $((wy + 300)))
[[ $corner == "srgb(26,26,26)" ]] || { echo "window background is $corner"; exit 1; }
heading=$(pixel $((wx + 400)) $((wy + 1)))
[[ $heading == "srgb(38,38,38)" ]] || { echo "heading background is $heading"; exit 1; }
echo "end to end: passed"
