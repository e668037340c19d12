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
