#!/usr/bin/env bash
# Installs what is missing, builds, runs the static checks, then the whole
# test suite headless: once as built, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every fuzz target for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_seconds=${QUORVEL_FUZZ_SECONDS:-30}
bash "$root/scripts/install-deps.sh" --test
bash "$root/scripts/build.sh" "$root/build"
bash "$root/scripts/lint.sh" "$root/build"
echo "static checks: clean"
run_suite() {
  (cd "$1" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" --timeout 300)
}
run_suite "$root/build"
bash "$root/scripts/build.sh" "$root/build-sanitize" -DQUORVEL_SANITIZE=ON
UBSAN_OPTIONS=print_stacktrace=1 run_suite "$root/build-sanitize"
bash "$root/scripts/fuzz.sh" "$fuzz_seconds"
