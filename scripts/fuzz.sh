#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# from its seed corpus. Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
# New inputs go to build-fuzz/found/, crashes to build-fuzz/crashes/; the
# committed seeds stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
dir=$root/build-fuzz
bash "$root/scripts/install-deps.sh" --test
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_WERROR=ON -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF >/dev/null
fi
targets=(utf8_check port_text result_display board_request board_reply proxy_header)
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
mkdir -p "$dir/crashes"
for target in "${targets[@]}"; do
  mkdir -p "$dir/found/$target"
  # -print_final_stats gives the executions; any finding stops the run
  # with a non-zero status and leaves the input in crashes/.
  "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/$target-" "$dir/found/$target" "$root/fuzz/corpus/$target" \
    2>&1 | grep -E "stat::number_of_executed_units|ERROR|SUMMARY|Test unit written|Done" | sed "s/^/$target: /"
done
