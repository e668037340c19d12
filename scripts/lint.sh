#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy, and cppcheck, on src/ and server/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"
# clang 14 does not announce the coroutine support that GCC's library uses,
# so Asio would hide its coroutine API from clang-tidy without these.
clang-tidy -p "$build" --quiet --extra-arg=-DASIO_HAS_CO_AWAIT=1 \
  --extra-arg=-DASIO_HAS_STD_COROUTINE=1 src/*.cpp server/*.cpp 2> >(grep -v "warnings generated" >&2)
cppcheck --error-exitcode=1 --enable=warning,style,performance --inline-suppr --quiet \
  --std=c++20 src/ server/
