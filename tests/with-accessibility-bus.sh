#!/usr/bin/env bash
# Runs a command where Qt's accessibility layer is active, as it is under a
# screen reader: on a private X display, in a private D-Bus session with the
# AT-SPI bus started on it, and with the Qt programs that it starts told to
# serve that bus whether or not a screen reader has asked for it. Its home,
# configuration and runtime folders are its own too, and removed at the
# end, so that nothing that it starts (a screen reader, a speech server)
# finds or changes the user's own, or another run's: two runs on one
# machine, or one on a desktop where the user's screen reader runs, leave
# each other alone.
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
own=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-accessibility.XXXXXX")
trap 'rm -rf "$own"' EXIT
mkdir -m 700 "$own/home" "$own/runtime"
export HOME=$own/home XDG_RUNTIME_DIR=$own/runtime XDG_CONFIG_HOME=$own/home/.config \
  XDG_DATA_HOME=$own/home/.local/share XDG_CACHE_HOME=$own/home/.cache \
  XDG_STATE_HOME=$own/home/.local/state
# The user's own buses and display are not this run's: an AT-SPI bus named
# in the environment would be taken before the private one, and a Wayland
# display before the private X one.
unset AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY
export GDK_BACKEND=x11 GSETTINGS_BACKEND=memory
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
status=0
bash "$here/../scripts/with-virtual-display.sh" \
  dbus-run-session -- bash "$here/with-accessibility-bus.sh" --inside "$@" || status=$?
exit "$status"
