#!/usr/bin/env bash
# The part of window_manager.sh that runs on a small virtual screen: at
# twice the scale, the window's first size fits the screen's room with the
# window manager's frame round it, every edge of the frame on the screen.
# Usage: small_screen_inside.sh QUORVEL WORK
set -euo pipefail
quorvel=$1 work=$2/small
mkdir -p "$work"
# shellcheck source=tests/desktop_steps.sh
source "$(dirname "$0")/desktop_steps.sh"
wm="" client=""
# shellcheck disable=SC2317 # run by the trap below
stop() {
  [[ -z $client ]] || kill "$client" 2>/dev/null || true
  [[ -z $wm ]] || kill "$wm" 2>/dev/null || true
}
trap stop EXIT
start_window_manager "$work/openbox.log"
QT_SCALE_FACTOR=2 "$quorvel" >"$work/stdout.txt" 2>"$work/stderr.txt" &
client=$!
wait_for_window "$client" "$work"
# The window has settled in its frame once it is shown, the window manager
# has told its frame, and where it stands has not changed over three looks
# since: the client fits itself again once the frame is known.
# xwininfo, as xdotool counts the frame's offset twice in a position.
geometry="" same=0 settled=false
for _ in $(seq 100); do
  # The window shown: Qt may have made another of the same name first.
  window=$(xdotool search --onlyvisible --name '^QUORVEL$' 2>/dev/null | head -1 || true)
  looked=$([[ -z $window ]] || xwininfo -id "$window" 2>/dev/null || true)
  if [[ $looked == *"IsViewable"* ]] &&
    xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | grep -q ' = '; then
    [[ $looked == "$geometry" ]] && same=$((same + 1)) || same=0
    geometry=$looked
    if ((same >= 3)); then
      settled=true
      break
    fi
  fi
  sleep 0.1
done
$settled || { echo "the window did not settle in its frame within 10 s"; exit 1; }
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
