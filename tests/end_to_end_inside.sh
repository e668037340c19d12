#!/usr/bin/env bash
# The part of end_to_end.sh that runs inside the virtual display.
set -euo pipefail
quorvel=$1 port=$2 work=$3

"$quorvel" >"$work/stdout.txt" 2>"$work/stderr.txt" &
client=$!
trap 'kill "$client" 2>/dev/null || true' EXIT
window=""
# Generous, because on a small machine other tests may be compiling meanwhile;
# a client that has stopped ends the wait at once.
for _ in $(seq 300); do
  window=$(xdotool search --name '^QUORVEL$' 2>/dev/null | head -1 || true)
  [[ -n $window ]] && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $window ]]; then
  echo "the window did not appear; quorvel wrote:"
  cat "$work/stderr.txt"
  exit 1
fi
sleep 0.5
xdotool type --delay 20 "127.0.0.1"
xdotool key Tab
xdotool type --delay 20 "$port"
xdotool key Return
sleep 0.5
xdotool type --delay 20 "alice"
xdotool key Return
sleep 0.5
# Tab goes from the request field through Home and Search to Post.
xdotool key Tab Tab Tab space
sleep 0.3
xdotool type --delay 20 "my first_post"
sleep 0.2
import -window root "$work/composer.png"
xdotool key Return
sleep 0.5
import -window root "$work/after_upload.png"
xdotool getwindowgeometry "$window" >"$work/geometry.txt"
