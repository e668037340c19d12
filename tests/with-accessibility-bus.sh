#!/usr/bin/env bash
# Runs a command where Qt's accessibility layer is active, as it is under a
# screen reader: on a private X display, in a private D-Bus session with the
# AT-SPI bus started on it, and with the Qt programs that it starts told to
# serve that bus whether or not a screen reader has asked for it.
# Usage: with-accessibility-bus.sh COMMAND [ARGUMENT ...]
# Exits 77 when a tool that it needs is missing.
set -euo pipefail
launcher=/usr/libexec/at-spi-bus-launcher
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1:-} == --inside ]]; then
  shift
  "$launcher" --launch-immediately &
  bus=$!
  trap 'kill "$bus" 2>/dev/null || true; wait "$bus" 2>/dev/null || true' EXIT
  status=0
  "$@" || status=$?
  exit "$status"
fi
for tool in Xvfb xauth mcookie xdpyinfo dbus-run-session "$launcher"; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
exec bash "$here/../scripts/with-virtual-display.sh" \
  dbus-run-session -- bash "$here/with-accessibility-bus.sh" --inside "$@"
