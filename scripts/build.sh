#!/usr/bin/env bash
# Configures and builds QUORVEL into build/ (or the folder given).
# Usage: build.sh [DIR] [CMAKE_OPTION ...] [--target TARGET ...]
# A new folder is configured for RelWithDebInfo, with Ninja where there is
# one (CMAKE_GENERATOR names another), and warnings as errors.
# The options (-DQUORVEL_BENCH=OFF, say) apply to a folder configured before
# too; --target builds only the targets named, and what they need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
options=()
while [[ $# -gt 0 && $1 != --target ]]; do
  options+=("$1")
  shift
done
# The project's own builds fail on a warning, where a packager's only
# reports it; a folder configured before the option came gets it too.
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
  # Ninja where there is one, unless CMAKE_GENERATOR names another.
  generator=()
  [[ -z ${CMAKE_GENERATOR:-} ]] && command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
    "${options[@]}" >/dev/null
elif ! grep -q '^QUORVEL_WERROR:' "$dir/CMakeCache.txt" || [[ ${#options[@]} -gt 0 ]]; then
  grep -q '^QUORVEL_WERROR:' "$dir/CMakeCache.txt" || options=(-DQUORVEL_WERROR=ON "${options[@]}")
  cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" "$@"
