#!/usr/bin/env bash
# quorvel answers --help, --help-all and --version, and takes Qt's options and
# nothing else.
# Usage: command_line.sh QUORVEL
set -uo pipefail
quorvel=$1
export QT_QPA_PLATFORM=offscreen
message=$("$quorvel" -style fusion extra 2>&1 >/dev/null)
code=$?
[[ $code -eq 2 && $message == 'quorvel: unknown argument "extra"'* ]] || {
  echo "FAIL: an argument of its own gave $code: $message"
  exit 1
}
# An unknown option is named as typed, before the value that it was given.
message=$("$quorvel" -font "DejaVu Sans 20" 2>&1 >/dev/null)
code=$?
[[ $code -eq 2 && $message == "quorvel: Unknown option 'font'"* ]] || {
  echo "FAIL: an unknown option gave $code: $message"
  exit 1
}
# Help and the version come where there is no display at all, and the usage
# line names the program, not the path that it was started by.
check_text() {
  local printed code
  printed=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$quorvel" "${@:2}" 2>/dev/null)
  code=$?
  # shellcheck disable=SC2053 # the first argument is a pattern
  [[ $code -eq 0 && $printed == $1 ]] || {
    echo "FAIL: ${*:2} without a display gave $code: $printed"
    exit 1
  }
}
check_text 'Usage: quorvel [[]options[]]'$'\n''*--help-all*' --help
check_text 'Usage: quorvel [[]options[]]'$'\n''*--platform*' --help-all
check_text 'quorvel [0-9]*.[0-9]*' --version
check_text 'quorvel [0-9]*.[0-9]*' -style fusion --version
# Without a display the command line is judged all the same: a mistake in it
# is refused with status 2, as where there is one; a good one fails for want
# of the display, or of the platform named, and says so. A Qt option whose
# letters hold an h or a v asks for no text: it is good, rather than run on
# no screen at all. Each message is QUORVEL's alone, with none of Qt's
# platform errors before it. Each case: status, how the message begins, the
# arguments.
while IFS='|' read -r wanted holds arguments; do
  # shellcheck disable=SC2086 # options and their values
  message=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$quorvel" $arguments 2>&1 >/dev/null)
  code=$?
  [[ $code -eq $wanted && $message == "quorvel: $holds"* ]] || {
    echo "FAIL: $arguments without a display gave $code: $message"
    exit 1
  }
done <<'CASES'
2|Unknown option 'bogus'|--bogus
2|unknown argument "extra"|-style fusion extra
2|Unknown option 'bogus'|-platform nonesuch --bogus
1|there is no display|-reverse
1|there is no display|-stylesheet /dev/null
1|there is no display|
1|Qt has no platform "nonesuch" to open the window on. It has: minimal, |-platform nonesuch
CASES
# scripts/run.sh looks for the display before a minute of installing and
# building.
message=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 \
  bash "$(dirname "$0")/../scripts/run.sh" 2>&1 >/dev/null)
code=$?
[[ $code -eq 1 && $message == "No display:"* ]] || {
  echo "FAIL: scripts/run.sh without a display gave $code: $message"
  exit 1
}
# Qt's own options are taken: the window opens and stays, its event loop
# waiting for events, as the kernel names where the program sleeps, 10 s at
# most. Refused options end it before that.
"$quorvel" -platform offscreen -style fusion >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do
  [[ $(cat "/proc/$pid/wchan" 2>/dev/null) == *poll* ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null || {
  echo "FAIL: quorvel with only Qt options did not keep running"
  exit 1
}
kill "$pid"
echo "command line: ok"
