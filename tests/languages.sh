#!/usr/bin/env bash
# QUORVEL in each of its languages, read over AT-SPI as a screen reader
# reads it: the captions of both views, standard output, and under Arabic
# the layout's direction and the reply as the board sent it. Runs inside
# with-accessibility-bus.sh.
# Usage: languages.sh QUORVEL FIXTURE_BOARD OUTPUT_DIR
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
# --help under German: the client's description and Qt's own words for its
# options, from Qt's translation of the same language.
help=$(LC_ALL=de_DE.UTF-8 "$quorvel" --help 2>/dev/null)
for words in "Ein Desktop-Client für ein Forum aus reinem Text." \
  "Zeigt Hilfe zu den Kommandozeilenoptionen an."; do
  if [[ $help != *"$words"* ]]; then
    echo "FAIL: quorvel --help under German lacks \"$words\": $help"
    exit 1
  fi
done
start_scripted_board "$fixture" "$work" $'Welcome to the test board!\nsecond line\n'
"$python" "$(dirname "$0")/languages.py" "$quorvel" "$port" "$board_pid" "$work"
