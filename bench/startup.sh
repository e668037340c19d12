#!/usr/bin/env bash
# Start-up time (until the window is mapped and painted) and peak RSS of
# quorvel next to bare Qt 6 windows (empty, one line of text, and the same
# five elements as its first view), under Xvfb, runs alternating; quorvel
# both in English and in German, which loads its translation and Qt's.
# Usage: bench/startup.sh [RUNS]   (default 20 each)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} != --inside-xvfb ]]; then
  bash "$root/scripts/build.sh" "$root/build" >/dev/null
  exec bash "$root/scripts/with-virtual-display.sh" -s "-screen 0 1280x1024x24 -br" bash "$0" --inside-xvfb "${1:-20}"
fi
runs=$2
export QT_QPA_PLATFORM=xcb
measure() {
  local bin=$root/build
  local work
  work=$(mktemp -d)
  # One of each first, so that every measured run finds the font cache warm.
  for program in "$bin/bench/bare_window" "$bin/quorvel"; do
    "$bin/bench/window_watch" "$program" >/dev/null 2>&1
  done
  for ((i = 0; i < runs; ++i)); do
    "$bin/bench/window_watch" "$bin/bench/bare_window" >>"$work/floor" 2>/dev/null
    "$bin/bench/window_watch" "$bin/bench/bare_window" text >>"$work/text" 2>/dev/null
    "$bin/bench/window_watch" "$bin/bench/bare_window" view >>"$work/view" 2>/dev/null
    "$bin/bench/window_watch" "$bin/quorvel" >>"$work/quorvel" 2>/dev/null
    LC_ALL=de_DE.UTF-8 "$bin/bench/window_watch" "$bin/quorvel" >>"$work/german" 2>/dev/null
  done
  median() { cut -d' ' -f"$1" "$2" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  echo "cores: $(nproc), $runs runs each; medians"
  for name in floor text view quorvel german; do
    printf "%-8s painted %6.1f ms  mapped %6.1f ms  peak RSS %6d KiB\n" "$name" \
      "$(median 2 "$work/$name")" "$(median 1 "$work/$name")" "$(median 3 "$work/$name")"
  done
  awk -v q="$(median 2 "$work/quorvel")" -v f="$(median 2 "$work/floor")" \
    -v qr="$(median 3 "$work/quorvel")" -v fr="$(median 3 "$work/floor")" -v tr="$(median 3 "$work/text")" \
    -v t="$(median 2 "$work/text")" -v v="$(median 2 "$work/view")" -v vr="$(median 3 "$work/view")" \
    -v g="$(median 2 "$work/german")" -v gr="$(median 3 "$work/german")" 'BEGIN {
      printf "time: %.2f x the window of the same five elements (target 1.05), %.2f x the bare window, %.2f x the one with one line of text\n", q / v, q / f, q / t
      printf "in German: %.2f x the window of the same five elements (target 1.05), %+.2f MB of peak RSS over it\n", g / v, (gr - vr) / 1024
      printf "peak RSS: %+.2f MB over the window of the same five elements (target 1), %+.1f MB over the bare window, %+.1f MB over the one with text\n", (qr - vr) / 1024, (qr - fr) / 1024, (qr - tr) / 1024
    }'
  rm -rf "$work"
}
measure
