#!/usr/bin/env bash
# The version that cmake/version.cmake gives a build, in a scratch checkout
# of its own: the project's version alone without git and on the tagged
# release, and past it the commits since (from the first commit before any
# release is tagged) and the short hash, so that
# Debian orders each commit's package after the one before.
# Usage: version_test.sh VERSION_CMAKE WORK_DIR
set -euo pipefail
script=$1 work=$2
command -v git >/dev/null || { echo "SKIP: git is not installed"; exit 77; }
rm -rf "$work"
mkdir -p "$work/repo"
fail() {
  echo "FAIL: $*"
  exit 1
}
# The version for the project's version $1, 1.0.0 unless given.
version() {
  cmake -DPROJECT_VERSION="${1:-1.0.0}" -DPROJECT_SOURCE_DIR="$work/repo" -P "$script" |
    sed -n 's/^-- QUORVEL version //p'
}
commit() {
  git -C "$work/repo" -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m "$1"
}
[[ $(version) == 1.0.0 ]] || fail "outside a checkout: $(version)"
git -C "$work/repo" init -q
commit first
commit second
first=$(version)
[[ $first == "1.0.0+2.g$(git -C "$work/repo" rev-parse --short HEAD)" ]] || fail "untagged, two commits: $first"
commit third
second=$(version)
dpkg --compare-versions "$second" gt "$first" || fail "$second does not come after $first"
# A release: a new project version, tagged.
git -C "$work/repo" tag v1.1.0
[[ $(version 1.1.0) == 1.1.0 ]] || fail "on the release's tag: $(version 1.1.0)"
dpkg --compare-versions 1.1.0 gt "$second" || fail "the release 1.1.0 does not come after $second"
commit fourth
past=$(version 1.1.0)
[[ $past == "1.1.0+1.g$(git -C "$work/repo" rev-parse --short HEAD)" ]] || fail "past the tag: $past"
dpkg --compare-versions "$past" gt 1.1.0 || fail "$past does not come after 1.1.0"
echo "versions: $first, then $second"
