#!/usr/bin/env bash
# Installs what is missing, builds, runs the static checks, then the whole
# test suite headless: once as built, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every fuzz target for a bounded time.
# With --quick, only the first build and its suite, after the static checks.
# It ends with a line per suite that names the tests that were skipped, and
# why: ctest counts a skipped test among those that passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=false
case ${1:-} in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
fuzz_seconds=${QUORVEL_FUZZ_SECONDS:-30}
bash "$root/scripts/install-deps.sh" --test
bash "$root/scripts/build.sh" "$root/build"
bash "$root/scripts/lint.sh" "$root/build"
echo "static checks: clean"
skips=()
run_suite() {
  (cd "$1" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" --timeout 300 \
    --output-junit ctest-junit.xml)
  skips+=("$(awk -v label="$(basename "$1")" -f "$root/scripts/ctest-skips.awk" "$1/ctest-junit.xml")")
}
run_suite "$root/build"
if ! $quick; then
  # The benchmarks are never run there, so they are not built there either.
  bash "$root/scripts/build.sh" "$root/build-sanitize" -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF
  UBSAN_OPTIONS=print_stacktrace=1 run_suite "$root/build-sanitize"
  bash "$root/scripts/fuzz.sh" "$fuzz_seconds"
fi
printf '%s\n' "${skips[@]}"
