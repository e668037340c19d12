#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing QUORVEL
# need, and only those that are missing, so a second run costs nothing.
# Usage: install-deps.sh [--package | --test]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libasio-dev libutfcpp-dev libsqlite3-dev libpq-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxcb1-dev
  librsvg2-bin
)
# CPack's .deb needs dpkg-shlibdeps and file, for the package and for the
# tests of it.
if [[ "${1:-}" == "--package" || "${1:-}" == "--test" ]]; then
  packages+=(dpkg-dev file)
fi
if [[ "${1:-}" == "--test" ]]; then
  packages+=(xvfb xauth xdotool imagemagick x11-utils sqlite3
    clang clang-tidy cppcheck libclang-rt-14-dev
    desktop-file-utils appstream systemd man-db
    iproute2 vde2 nftables strace postgresql-15 haproxy)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
