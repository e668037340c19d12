#!/usr/bin/env bash
# The part of window_manager.sh that runs on a small virtual screen: at
# twice the scale, the window's first size fits the screen's room with the
# window manager's frame round it, every edge of the frame on the screen.
# Usage: small_screen_inside.sh QUORVEL WORK
set -euo pipefail
quorvel=$1 work=$2
openbox --sm-disable >"$work/small-openbox.log" 2>&1 &
wm=$!
client=""
# shellcheck disable=SC2317 # run by the trap below
stop() {
  [[ -z $client ]] || kill "$client" 2>/dev/null || true
  kill "$wm" 2>/dev/null || true
}
trap stop EXIT
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
QT_SCALE_FACTOR=2 "$quorvel" >"$work/small-stdout.txt" 2>"$work/small-stderr.txt" &
client=$!
window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^QUORVEL$' 2>/dev/null | head -1 || true)
  [[ -n $window ]] && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
[[ -n $window ]] || { echo "the window did not appear"; cat "$work/small-stderr.txt"; exit 1; }
# Until the window has settled in its frame.
sleep 1.5
# xwininfo, as xdotool counts the frame's offset twice in a position.
geometry=$(xwininfo -id "$window")
x=$(sed -n 's/.*Absolute upper-left X: *\([0-9-]*\).*/\1/p' <<<"$geometry")
y=$(sed -n 's/.*Absolute upper-left Y: *\([0-9-]*\).*/\1/p' <<<"$geometry")
width=$(sed -n 's/^ *Width: *\([0-9]*\).*/\1/p' <<<"$geometry")
height=$(sed -n 's/^ *Height: *\([0-9]*\).*/\1/p' <<<"$geometry")
# left, right, top, bottom
read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS |
  sed -n 's/.* = \([0-9]*\), \([0-9]*\), \([0-9]*\), \([0-9]*\)/\1 \2 \3 \4/p')
read -r screen_width screen_height < <(xdotool getdisplaygeometry)
frame="$((width + left + right))x$((height + top + bottom))+$((x - left))+$((y - top))"
if ((x - left < 0 || y - top < 0 || x + width + right > screen_width ||
  y + height + bottom > screen_height)); then
  echo "at twice the scale the window's frame is $frame on a ${screen_width}x${screen_height} screen"
  exit 1
fi
echo "at twice the scale on a small screen: the frame is $frame on ${screen_width}x${screen_height}"
