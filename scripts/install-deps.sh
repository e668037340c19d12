#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing QUORVEL
# need, and only those that are missing, so a second run costs nothing.
# Usage: install-deps.sh [--package | --test | --bench] [--check]
# With --check it installs nothing: it names what is missing, and fails if
# anything is.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  # Qt Linguist's CMake functions, lupdate and lrelease, for the translations.
  qt6-tools-dev qt6-l10n-tools
  libasio-dev libutfcpp-dev libsqlite3-dev libpq-dev prometheus-cpp-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxcb1-dev
  librsvg2-bin
  # The marks that the board shows for control characters: no font that Qt
  # brings has them. The package depends on it too.
  fonts-freefont-ttf
  # What the Japanese and the other translations need at run time: a font
  # with the Japanese characters, and Qt's own translations. The package
  # depends on both too.
  fonts-ipafont-gothic qt6-translations-l10n
)
# CPack's .deb needs dpkg-shlibdeps and file, for the package and for the
# tests of it.
if [[ "${1:-}" == "--package" || "${1:-}" == "--test" ]]; then
  packages+=(dpkg-dev file)
fi
# bench/patroni_failover.sh: a highly available PostgreSQL on one machine.
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(postgresql-15 haproxy patroni etcd-server etcd-client)
fi
if [[ "${1:-}" == "--test" ]]; then
  packages+=(xvfb xauth xdotool imagemagick x11-utils sqlite3
    clang clang-tidy clang-format shellcheck cppcheck libclang-rt-14-dev
    desktop-file-utils appstream systemd man-db
    iproute2 vde2 nftables strace postgresql-15 haproxy prometheus
    openbox dbus at-spi2-core python3-pyatspi python3 lintian debootstrap systemd-container
    orca speech-dispatcher python3-speechd)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
if [[ "${2:-}" == "--check" ]]; then
  echo "Missing: ${missing[*]}. Run $0 ${1:-} to install them." >&2
  exit 1
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "Missing: ${missing[*]}. Run this as root to install them: there is no sudo here." >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# On a booted machine, installing PostgreSQL, HAProxy, Prometheus, etcd or Patroni starts
# their system services and enables them for every boot. The tests start
# servers of their own, so the services this run installed are stopped and
# disabled again; one that was installed before is left as it was. Without a
# running systemd (a container, a chroot) nothing was started.
services=()
for p in "${missing[@]}"; do
  case $p in
    postgresql-15) services+=(postgresql.service) ;;
    haproxy) services+=(haproxy.service) ;;
    prometheus) services+=(prometheus.service) ;;
    etcd-server) services+=(etcd.service) ;;
    patroni) services+=(patroni.service) ;;
  esac
done
if [[ ${#services[@]} -gt 0 && -d /run/systemd/system ]]; then
  echo "Stopping and disabling ${services[*]}: the tests start their own" >&2
  "${sudo_cmd[@]}" systemctl disable --now --quiet "${services[@]}"
fi
