#!/usr/bin/env bash
# Installs what is missing, builds, runs the static checks, then the whole
# test suite headless: once as built, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, built once more for Release, then every fuzz
# target for a bounded time.
# With --quick, only the first build and its suite, after the static checks
# of the files changed since main; it installs nothing unless --install
# comes after it, and says what is missing.
# Every part runs even when one before it failed, so that one failure does
# not hide what the others would have found; a suite whose build failed is
# not run, and says so. It ends with a line per suite that names the tests
# that were skipped, and why (ctest counts a skipped test among those that
# passed), then a line per part that failed, which names a suite's failed
# tests, and fails if any did.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=false
install=true
case "${1:-} ${2:-}" in
  "--quick --install") quick=true ;;
  "--quick ") quick=true install=false ;;
  " ") ;;
  *) echo "usage: $0 [--quick [--install]]" >&2; exit 2 ;;
esac
fuzz_seconds=${QUORVEL_FUZZ_SECONDS:-30}
skips=()
failed=()
# Runs one part, named by its first argument, and notes whether it failed,
# with what the part left in `failures` (a suite, the tests that failed).
failures=""
part() {
  local name=$1 code=0
  shift
  echo "== $name" >&2
  failures=""
  "$@" || code=$?
  if [[ $code -ne 0 ]]; then
    failed+=("$name: failed with status $code${failures:+: $failures}")
  fi
  return "$code"
}
run_suite() {
  (cd "$1" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" --timeout 300 \
    --output-junit ctest-junit.xml)
  local code=$?
  skips+=("$(awk -v label="$(basename "$1")" -f "$root/scripts/ctest-skips.awk" "$1/ctest-junit.xml")")
  # The tests that failed or timed out, by name, for the last lines.
  failures=$(sed -n 's/.*<testcase name="\([^"]*\)".* status="fail".*/\1/p' "$1/ctest-junit.xml" |
    sed 's/&quot;/"/g; s/&apos;/'"'"'/g; s/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g' | paste -sd, - | sed 's/,/, /g')
  return "$code"
}
# Everything after it needs the packages; without them, nothing else is tried.
# The quick loop changes nothing on the machine unless asked to: it only
# names what is missing.
deps=(bash "$root/scripts/install-deps.sh" --test)
$install || deps+=(--check)
part "$($install && echo installing || echo checking) what is missing" "${deps[@]}" || {
  printf '%s\n' "${failed[@]}" >&2
  exit 1
}
if part "build" bash "$root/scripts/build.sh" "$root/build"; then
  lint=(bash "$root/scripts/lint.sh")
  $quick && lint+=(--changed)
  part "static checks" "${lint[@]}" "$root/build" && echo "static checks: clean"
  part "suite" run_suite "$root/build"
else
  failed+=("static checks and suite: not run, as the build failed")
fi
if ! $quick; then
  # The benchmarks are never run there, so they are not built there either.
  if part "sanitizer build" bash "$root/scripts/build.sh" "$root/build-sanitize" \
    -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF; then
    UBSAN_OPTIONS=print_stacktrace=1 part "sanitizer suite" run_suite "$root/build-sanitize"
  else
    failed+=("sanitizer suite: not run, as its build failed")
  fi
  # Every file once more at Release's -O3 and with Unix Makefiles, where
  # GCC warns of what it does not see at -O2 and where a rule that only
  # Ninja forgives fails.
  CMAKE_GENERATOR="Unix Makefiles" part "Release build" bash "$root/scripts/build.sh" \
    "$root/build-release" -DCMAKE_BUILD_TYPE=Release
  part "fuzzing" bash "$root/scripts/fuzz.sh" "$fuzz_seconds"
fi
[[ ${#skips[@]} -eq 0 ]] || printf '%s\n' "${skips[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED: ${#failed[@]} part(s):"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "every part passed"
