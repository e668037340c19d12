#!/usr/bin/env bash
# The part of window_manager.sh that runs inside the virtual display.
set -euo pipefail
quorvel=$1 port=$2 work=$3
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

# Its exit status counts here, so what the sanitizer build would find in
# others' libraries at exit must not decide it.
LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  "$quorvel" >"$work/stdout.txt" 2>"$work/stderr.txt" &
client=$!
wait_for_window "$client" "$work"
xdotool windowactivate --sync "$window" 2>/dev/null || true
sleep 0.5
xdotool type --delay 20 "127.0.0.1"
xdotool key Tab
xdotool type --delay 20 "$port"
xdotool key Return
# The board holds the index for 8 s: what is typed now waits for its end,
# then goes to the request field, which Connect gives the keyboard to, and
# Return there searches.
sleep 1
xdotool type --delay 20 "alice"
xdotool key Return
# Until the search is under way: the index's line, then the search's.
for _ in $(seq 300); do
  [[ $(grep -c '^Succesfully connected' "$work/stdout.txt" || true) -ge 2 ]] && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
sleep 1
xdotool key alt+F4
closed=$(date +%s%N)
# Well before the board's 8 s are over, and whatever else the machine is
# doing.
for _ in $(seq 50); do
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
took=$((($(date +%s%N) - closed) / 1000000))
if kill -0 "$client" 2>/dev/null; then
  echo "quorvel was still running ${took} ms after the window manager's close request"
  exit 1
fi
code=0
wait "$client" || code=$?
client=""
if [[ $code -ne 0 ]]; then
  echo "quorvel ended with status $code after the close request; it wrote:"
  cat "$work/stderr.txt"
  exit 1
fi
# Nothing failed: the user ended the exchange.
if grep -q 'Connection error' "$work/stdout.txt"; then
  echo "closing during a wait was reported as a failure:"
  cat "$work/stdout.txt"
  exit 1
fi
echo "closed during a wait: ended ${took} ms after the request, status 0, nothing reported"

# At twice the scale, 800x500 would not fit the 1280x1024 screen: the
# window opens as large as fits, every edge on the screen.
QT_SCALE_FACTOR=2 "$quorvel" >"$work/scaled-stdout.txt" 2>"$work/scaled-stderr.txt" &
client=$!
window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^QUORVEL$' 2>/dev/null | head -1 || true)
  [[ -n $window ]] && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
[[ -n $window ]] || { echo "the scaled window did not appear"; cat "$work/scaled-stderr.txt"; exit 1; }
read -r width height < <(xdotool getwindowgeometry "$window" |
  sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
read -r screen_width screen_height < <(xdotool getdisplaygeometry)
if ((width > screen_width || height > screen_height)); then
  echo "at twice the scale the window is ${width}x${height} on a ${screen_width}x${screen_height} screen"
  exit 1
fi
echo "at twice the scale: ${width}x${height} on ${screen_width}x${screen_height}"
