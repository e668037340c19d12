#!/usr/bin/env bash
# The static checks: clang-format over every C++ file, the direction of
# includes between the program's parts, the commits' subjects, the
# translations against the client's texts (always, as it takes a second),
# then shellcheck over every shell script, clang-tidy (with the project's
# .clang-tidy) on every C++ file of the programs, tests, benchmarks and fuzz
# targets, then cppcheck on src/, server/, wire/ and tools/. Usage: lint.sh
# [--changed] [BUILD_DIR]; the build folder gives clang-tidy its compile
# commands, the fuzz targets' too (a build without libFuzzer only defines
# them). With --changed, only the
# files changed since the branch left main (committed or not, and new ones)
# are checked, without cppcheck: the loop before a commit, where a full run
# takes minutes; CI checks everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
changed_only=false
if [[ ${1:-} == --changed ]]; then
  changed_only=true
  shift
fi
build=${1:-$root/build}
cd "$root"
# Which of the files that `find` names, NUL-separated on standard input, to
# check: all of them, or with --changed those changed since main. A header
# counts as its own .cpp for clang-tidy, which checks headers through the
# files that include them.
changed=()
# A tree that is no git checkout, such as one copied or unpacked, cannot
# tell what changed in it: every file is checked.
if $changed_only && ! { command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; }; then
  echo "lint: not a git checkout, so every file is checked" >&2
  changed_only=false
fi
if $changed_only; then
  base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
  mapfile -t changed < <({ git diff --name-only "$base" && git ls-files --others --exclude-standard; } |
    sed 'p; s/\.hpp$/.cpp/' | sort -u)
fi
chosen() {
  if ! $changed_only; then
    cat
    return
  fi
  local file
  while IFS= read -r -d '' file; do
    if [[ " ${changed[*]} " == *" $file "* && -f $file ]]; then
      printf '%s\0' "$file"
    fi
  done
}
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
find src server wire tools tests bench fuzz -name '*.[ch]pp' -print0 | sort -z | chosen |
  xargs -0 -r clang-format --dry-run -Werror || status=1
step "the direction of includes between src/, server/ and wire/"
bash scripts/include-boundaries.sh "$root" || status=1
step "commit subjects since the rule began"
bash scripts/commit-subjects.sh || status=1
step "every translatable text in the template, every language finished"
bash scripts/check-translations.sh "$root" || status=1
step "shellcheck on every shell script"
# -x follows what a script sources, named from the top folder.
{ find scripts tests bench -name '*.sh' -print0 && printf '.ci/run\0'; } | sort -z | chosen |
  xargs -0 -r shellcheck -x || status=1

# One clang-tidy per file, as many at once as there are cores: a single
# process takes the files one after the other. Their standard error passes
# a line at a time, as each file is done, not all at the end. The tests come first, as the
# window's take the longest and would otherwise end the run alone. clang 14
# does not announce the coroutine support that GCC's library uses, so Asio
# would hide its coroutine API from clang-tidy without the two definitions.
# The compile commands are GCC's, whose warning options clang may not know.
mapfile -d '' -t files < <(printf '%s\0' tests/*.cpp tests/support/*.cpp src/*.cpp server/*.cpp wire/*.cpp tools/*.cpp \
  bench/*.cpp fuzz/*.cpp | chosen)
step "clang-tidy on ${#files[@]} C++ files, $(nproc) at once; each file is named as it is done"
# shellcheck disable=SC2317 # run by xargs below
tidy_one() {
  local code=0
  clang-tidy -p "$build" --quiet --extra-arg=-DASIO_HAS_CO_AWAIT=1 \
    --extra-arg=-DASIO_HAS_STD_COROUTINE=1 --extra-arg=-Wno-unknown-warning-option "$1" || code=$?
  echo "lint: clang-tidy: $1 $([[ $code -eq 0 ]] && echo clean || echo "has findings")" >&2
  return "$code"
}
export -f tidy_one
export build
printf '%s\n' "${files[@]}" | sed '/^$/d' |
  xargs -r -P"$(nproc)" -n1 bash -c 'tidy_one "$@"' tidy 2> >(grep --line-buffered -v "warnings generated" >&2) ||
  status=1
if ! $changed_only; then
  step "cppcheck on src/, server/, wire/ and tools/"
  cppcheck --error-exitcode=1 --enable=warning,style,performance --inline-suppr --quiet \
    --std=c++20 -j"$(nproc)" src/ server/ wire/ tools/ || status=1
fi
step "done, $([[ $status -eq 0 ]] && echo clean || echo "with the findings above")"
exit "$status"
