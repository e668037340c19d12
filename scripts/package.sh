#!/usr/bin/env bash
# Builds the Debian package into build-package/ (or the folder given) and
# prints its path. Install it, as root, with apt install ./build-package/quorvel_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
bash "$root/scripts/install-deps.sh" --package >&2
# Unix Makefiles, CMake's default, where every other build here uses Ninja:
# a rule that only Ninja forgives, such as a file made in one folder and read
# in another without a target between them, fails the package and its test.
cmake -S "$root" -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" >&2
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/quorvel_*.deb
