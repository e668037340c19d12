#!/usr/bin/env bash
# The direction of includes between the parts of the program: the client
# (src/) and the board (server/) each include their own headers and the wire
# contract's ("wire/..."), and the contract includes only its own; tests and
# benchmarks may include anything. The build already refuses most crossings,
# as each library exports only its own folder; this names every one, with
# its line. Usage: include-boundaries.sh [TOP_FOLDER]; exits 1 on a crossing.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
status=0
for part in src server wire; do
  [[ -d $part ]] || continue
  while IFS=: read -r file line included; do
    header=${included#*\"}
    header=${header%%\"*}
    if [[ $header == wire/* && $header != *..* ]]; then
      continue
    fi
    # A header of the part's own, named as the part's library exports it.
    if [[ $part != wire && $header != */* && -f $part/$header ]]; then
      continue
    fi
    echo "$file:$line: $part/ may include only its own headers and \"wire/...\": \"$header\"" >&2
    status=1
  done < <(grep -rn --include='*.[ch]pp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$part" || true)
done
exit "$status"
