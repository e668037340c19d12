#!/usr/bin/env bash
# Runs a command on a private Xvfb display and stops the display afterwards.
# Usage: with-virtual-display.sh [-s "XVFB OPTIONS"] COMMAND [ARGUMENT ...]
#
# The server picks a free display number itself (-displayfd), so two runs on
# one machine cannot race for one number; -nopn makes it move on to the next
# number rather than run without one of its sockets, and a per-run cookie
# means the command can talk to this server only. -noreset keeps the server
# as it is when its last client leaves: by default it then resets, and drops
# a client that connects meanwhile, such as the command's first one right
# after the check below. If the display cannot be used, the server's own log
# is printed, because a client that cannot reach its display only says that
# it could not.
set -euo pipefail
server_options="-screen 0 1280x1024x24"
if [[ ${1:-} == -s ]]; then
  server_options=$2
  shift 2
fi
[[ $# -gt 0 ]] || { echo "usage: $0 [-s \"XVFB OPTIONS\"] COMMAND [ARGUMENT ...]" >&2; exit 2; }

work=$(mktemp -d)
server=""
# shellcheck disable=SC2317 # run by the trap below
stop_display() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_display EXIT
# A background server ignores the terminal's interrupt, so it is stopped here.
trap 'exit 130' INT
trap 'exit 143' TERM
print_server_log() {
  echo "--- Xvfb's log:" >&2
  cat "$work/xvfb.log" >&2
}

export XAUTHORITY=$work/cookie
touch "$XAUTHORITY"
# One entry of the wildcard family with no display number, which both the
# server and every client take whatever number the server picks: the number
# is not known before it starts. 4d49...31 is "MIT-MAGIC-COOKIE-1".
printf 'ffff 0000 0000 0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$(mcookie)" |
  xauth -q nmerge -
mkfifo "$work/display"
# shellcheck disable=SC2086 # the options are several words on purpose
Xvfb -displayfd 3 -nolisten tcp -nopn -noreset -auth "$XAUTHORITY" $server_options \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
server=$!
number=""
read -r -t 20 number <"$work/display" || true
if [[ -z $number ]]; then
  echo "Xvfb did not start" >&2
  print_server_log
  exit 1
fi
export DISPLAY=:$number
if ! xdpyinfo >/dev/null 2>&1; then
  echo "display $DISPLAY does not answer" >&2
  print_server_log
  exit 1
fi
status=0
"$@" || status=$?
exit "$status"
