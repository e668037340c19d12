#!/usr/bin/env bash
# Installs what is missing, builds, runs the static checks, then the whole
# test suite headless.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --test
bash "$root/scripts/build.sh" "$root/build"
bash "$root/scripts/lint.sh" "$root/build"
echo "static checks: clean"
cd "$root/build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" --timeout 300
