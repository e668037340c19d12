#!/usr/bin/env bash
# The part of end_to_end.sh that runs inside the virtual display.
set -euo pipefail
quorvel=$1 port=$2 work=$3
# shellcheck source=tests/desktop_steps.sh
source "$(dirname "$0")/desktop_steps.sh"

"$quorvel" >"$work/stdout.txt" 2>"$work/stderr.txt" &
client=$!
trap 'kill "$client" 2>/dev/null || true' EXIT
wait_for_window "$client" "$work"
# Keys go where the input focus is: to the window once it holds it, which
# it takes as it is shown, or is given here.
for _ in $(seq 300); do
  [[ $(xdotool getwindowfocus 2>/dev/null || true) == "$window" ]] && break
  xdotool windowfocus "$window" 2>/dev/null || true
  sleep 0.1
done
# Waits, 30 s at most, until quorvel has ended COUNT exchanges: it says so
# as it closes each one's connection.
exchanges_ended() {
  for _ in $(seq 300); do
    [[ $(grep -c '^Killing connection' "$work/stdout.txt" || true) -ge $1 ]] && return 0
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  echo "quorvel did not end exchange $1; it wrote:"
  cat "$work/stdout.txt" "$work/stderr.txt"
  exit 1
}
xdotool type --delay 20 "127.0.0.1"
xdotool key Tab
xdotool type --delay 20 "$port"
xdotool key Return
exchanges_ended 1
xdotool type --delay 20 "alice"
xdotool key Return
exchanges_ended 2
# Tab goes from the request field through Home and Search to Post.
xdotool key Tab Tab Tab space
xdotool type --delay 20 "my first_post"
import -window root "$work/composer.png"
xdotool key Return
exchanges_ended 3
import -window root "$work/after_upload.png"
xdotool getwindowgeometry "$window" >"$work/geometry.txt"
