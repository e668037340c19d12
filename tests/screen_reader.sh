#!/usr/bin/env bash
# What a screen reader gets of the real QUORVEL window, over AT-SPI: the
# reply's text through its Text interface, each new reply as a text change,
# and the notice as a notification. Runs inside with-accessibility-bus.sh.
# Usage: screen_reader.sh QUORVEL FIXTURE_BOARD OUTPUT_DIR
set -euo pipefail
quorvel=$1 fixture=$2 work=$3
python=/usr/bin/python3
if ! "$python" -c 'import pyatspi' 2>/dev/null; then
  echo "SKIP: python3-pyatspi is not installed"
  exit 77
fi
# shellcheck source=tests/desktop_steps.sh
source "$(dirname "$0")/desktop_steps.sh"
need_programs xdotool
# With an emoji, a joined sequence of three characters and a letter with a
# combining mark, which a screen reader counts as whole characters.
start_scripted_board "$fixture" "$work" $'Welcome to the test board \xf0\x9f\x98\x80\nsecond \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb line e\xcc\x81\n'

status=0
"$python" "$(dirname "$0")/screen_reader.py" "$quorvel" "$port" "$board_pid" "$work" || status=$?
if [[ $status -ne 0 ]]; then
  echo "quorvel wrote:"
  cat "$work/stderr.txt"
fi
exit "$status"
