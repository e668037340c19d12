# Steps that the scripts driving the real window share: sourced, not run.
# shellcheck shell=bash

# Exits with 77, the skip code, unless each program named is installed.
need_programs() {
  local program
  for program in "$@"; do
    if ! command -v "$program" >/dev/null; then
      echo "SKIP: $program is not installed"
      exit 77
    fi
  done
}

# Starts the scripted board FIXTURE, which answers REPLY to every request,
# DELAY_MS after it, and logs them in WORK/requests.log when it stops:
# start_scripted_board FIXTURE WORK REPLY [DELAY_MS]. Sets board_pid and
# port for the script that sources this; the board is stopped when that
# script exits.
start_scripted_board() {
  local fixture=$1 work=$2 reply=$3
  mkdir -p "$work"
  printf '%s' "$reply" >"$work/reply.txt"
  rm -f "$work/requests.log"
  coproc BOARD { exec "$fixture" "$work/reply.txt" "$work/requests.log" "${@:4}"; }
  # shellcheck disable=SC2153 # set by coproc
  board_pid=$BOARD_PID
  trap 'kill "$board_pid" 2>/dev/null || true' EXIT
  # shellcheck disable=SC2034 # for the script that sources this
  read -r port <&"${BOARD[0]}"
}

# Starts openbox, logging to LOG, and waits until it has named itself on the
# root window, which it does once it manages windows: start_window_manager
# LOG. Sets wm to its pid, for the script that sources this to stop it.
start_window_manager() {
  openbox --sm-disable >"$1" 2>&1 &
  # shellcheck disable=SC2034 # for the script that sources this
  wm=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  echo "openbox did not take over the display within 10 s: $(cat "$1")" >&2
  return 1
}

# Waits for the window of the QUORVEL started as pid CLIENT, and sets window
# to it: wait_for_window CLIENT WORK. If none comes, says what quorvel wrote
# to WORK/stderr.txt and exits 1. Generous, because on a small machine other
# tests may be compiling meanwhile; a client that has stopped ends the wait
# at once.
wait_for_window() {
  local client=$1 work=$2
  window=""
  for _ in $(seq 300); do
    window=$(xdotool search --name '^QUORVEL$' 2>/dev/null | head -1 || true)
    [[ -n $window ]] && return 0
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  echo "the window did not appear; quorvel wrote:"
  cat "$work/stderr.txt"
  exit 1
}
