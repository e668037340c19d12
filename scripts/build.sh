#!/usr/bin/env bash
# Configures and builds QUORVEL into build/ (or the folder given).
# Usage: build.sh [DIR] [CMAKE_OPTION ...] [--target TARGET ...]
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
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
elif [[ ${#options[@]} -gt 0 ]]; then
  cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" "$@"
