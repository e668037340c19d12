#!/usr/bin/env bash
# What a blind user hears of the real QUORVEL window: Orca, the screen
# reader, runs on a private Xvfb display under openbox, speaking through a
# private speech-dispatcher whose output module writes each utterance to a
# file, while the window is driven by keys alone against a real board.
# Runs inside with-accessibility-bus.sh.
# Usage: screen_reader_orca.sh QUORVEL BOARD FIXTURE_BOARD OUTPUT_DIR
set -euo pipefail
quorvel=$1 board=$2 fixture=$3 work=$4
python=/usr/bin/python3
# shellcheck source=tests/desktop_steps.sh
source "$(dirname "$0")/desktop_steps.sh"
need_programs openbox xprop xdotool orca speech-dispatcher
for module in pyatspi speechd; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    echo "SKIP: the Python module $module is not installed"
    exit 77
  fi
done
generic=/usr/lib/speech-dispatcher-modules/sd_generic
[[ -x $generic ]] || { echo "SKIP: $generic is not installed"; exit 77; }
listen() {
  rm -rf "$work"
  mkdir -p "$work"
  "$python" "$(dirname "$0")/screen_reader_orca.py" "$quorvel" "$board" "$fixture" "$work" \
    "$generic"
}
# speech-dispatcher 0.11's generic module, when an utterance is cut short,
# now and then captures whatever its buffer held (ALSA's configuration, as
# "@func igetenv vars [ ALSA_…") and may write nothing more, and on a loaded
# machine Orca itself now and then falls seconds behind: a run that failed
# goes once more, and what QUORVEL fails to say fails both.
code=0
listen || code=$?
if [[ $code -eq 1 ]]; then
  echo "once more: Orca's speech, as captured, failed the run above"
  code=0
  listen || code=$?
fi
exit "$code"
