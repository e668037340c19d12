#!/usr/bin/env bash
# Builds the two Debian packages into build-package/ (or the folder given)
# and prints their paths, the client's (quorvel) first, then the board's
# (quorvel-board). Install the one a machine needs, as root, with
# apt install ./build-package/quorvel_*.deb or ./build-package/quorvel-board_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
bash "$root/scripts/install-deps.sh" --package >&2
# Unix Makefiles, CMake's default, where every other build here uses Ninja:
# a rule that only Ninja forgives, such as a file made in one folder and read
# in another without a target between them, fails the package and its test.
# Debian's own hardening flags, as dpkg-buildflags gives them to a package
# that asks for all of them: stack protector, fortified functions, and
# relocations read-only (relro) and bound at start (bindnow). Given on the
# command line, they hold for a folder configured before too.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$root" -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
  -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >/dev/null
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >&2
# The packages of an older commit, named by their version, would be
# installed along with these by the README's wildcard.
rm -f "$dir"/quorvel_*.deb "$dir"/quorvel-board_*.deb
(cd "$dir" && cpack -G DEB >&2)
printf '%s\n' "$dir"/quorvel_*.deb "$dir"/quorvel-board_*.deb
