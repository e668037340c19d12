#!/usr/bin/env bash
# The static checks: clang-format over every C++ file, shellcheck over every
# shell script, clang-tidy (with the project's .clang-tidy) on every C++ file
# of the programs, tests, benchmarks and fuzz targets, then cppcheck on src/,
# server/, wire/ and tools/. Usage: lint.sh [BUILD_DIR]; the build folder
# gives clang-tidy its compile commands, the fuzz targets' too (a build
# without libFuzzer only defines them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"
status=0
started=$SECONDS
# Each step says what it checks before it starts, on standard error, as
# clang-tidy alone may take minutes.
step() {
  echo "lint: $* ($((SECONDS - started)) s so far)" >&2
}

step "clang-format on every C++ file"
# --dry-run -Werror names every file that clang-format would change and the
# lines it would change there; clang-format -i FILE mends it.
find src server wire tools tests bench fuzz -name '*.[ch]pp' -print0 | sort -z |
  xargs -0 clang-format --dry-run -Werror || status=1
step "shellcheck on every shell script"
# -x follows what a script sources, named from the top folder.
{ find scripts tests bench -name '*.sh' -print0 && printf '.ci/run\0'; } | sort -z |
  xargs -0 shellcheck -x || status=1

# One clang-tidy per file, as many at once as there are cores: a single
# process takes the files one after the other. The tests come first, as the
# window's take the longest and would otherwise end the run alone. clang 14
# does not announce the coroutine support that GCC's library uses, so Asio
# would hide its coroutine API from clang-tidy without the two definitions.
files=(tests/*.cpp src/*.cpp server/*.cpp wire/*.cpp tools/*.cpp bench/*.cpp fuzz/*.cpp)
step "clang-tidy on ${#files[@]} C++ files, $(nproc) at once; each file is named as it is done"
# shellcheck disable=SC2317 # run by xargs below
tidy_one() {
  local code=0
  clang-tidy -p "$build" --quiet --extra-arg=-DASIO_HAS_CO_AWAIT=1 \
    --extra-arg=-DASIO_HAS_STD_COROUTINE=1 "$1" || code=$?
  echo "lint: clang-tidy: $1 $([[ $code -eq 0 ]] && echo clean || echo "has findings")" >&2
  return "$code"
}
export -f tidy_one
export build
printf '%s\n' "${files[@]}" |
  xargs -P"$(nproc)" -n1 bash -c 'tidy_one "$@"' tidy 2> >(grep -v "warnings generated" >&2) ||
  status=1
step "cppcheck on src/, server/, wire/ and tools/"
cppcheck --error-exitcode=1 --enable=warning,style,performance --inline-suppr --quiet \
  --std=c++20 -j"$(nproc)" src/ server/ wire/ tools/ || status=1
step "done, $([[ $status -eq 0 ]] && echo clean || echo "with the findings above")"
exit "$status"
