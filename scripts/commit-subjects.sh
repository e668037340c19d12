#!/usr/bin/env bash
# Commit subjects as the project writes them: "Area: what changed", at most
# 72 characters, the why left to the body. Merges keep git's own subject.
#   commit-subjects.sh                 every commit since the rule began
#   commit-subjects.sh --message FILE  one message, as the commit-msg hook
#                                      passes it
# Exits 1, naming each subject that breaks the rule.
set -euo pipefail
# The last commit made before the rule: older subjects are history.
rule_began=47d822beadc5da2e0cbef7d34ce9a64a2d4d5c63
longest=72
status=0
check() {
  local where=$1 subject=$2
  if ((${#subject} > longest)); then
    echo "$where: the subject has ${#subject} characters, more than $longest: $subject" >&2
    status=1
  fi
  if ! [[ $subject =~ ^[A-Z][A-Za-z0-9+./_-]*(\ [A-Za-z0-9+./_-]+)?:\ [^[:space:]] ]]; then
    echo "$where: the subject is not \"Area: what changed\": $subject" >&2
    status=1
  fi
}
if [[ ${1:-} == --message ]]; then
  # The first line that is neither blank nor one of git's comments.
  subject=$(sed -e '/^#/d' -e '/^[[:space:]]*$/d' "$2" | head -n 1)
  check "the message" "$subject"
  exit "$status"
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "commit subjects: not a git checkout, so there are none to check" >&2
  exit 0
fi
range=HEAD
if git cat-file -e "$rule_began^{commit}" 2>/dev/null; then
  range=$rule_began..HEAD
else
  # A shallow clone may not reach back to where the rule began.
  echo "commit subjects: $rule_began is not in this clone, so only HEAD is checked" >&2
  range="-1 HEAD"
fi
# shellcheck disable=SC2086 # the range may be two words
while IFS=' ' read -r commit subject; do
  check "commit $commit" "$subject"
done < <(git log --no-merges --format='%h %s' $range)
exit "$status"
