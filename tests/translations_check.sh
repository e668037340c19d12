#!/usr/bin/env bash
# The lint step of the translations, on a copy of the client's sources and
# translations: it passes on them as they are, and fails, naming the text,
# on a translatable text added without its entry in the template, on a
# translation left unfinished, and on a language without an entry.
# Usage: translations_check.sh SOURCE_ROOT WORK_DIR
set -euo pipefail
root=$1 work=$2
check=$root/scripts/check-translations.sh
fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src"
  cp "$root"/src/*.cpp "$root"/src/*.hpp "$work/tree/src/"
  cp -r "$root/translations" "$root/data" "$work/tree/"
}
failures=0
# expect_failure WHAT WORDS: the check fails, and its report holds WORDS.
expect_failure() {
  local said status=0
  said=$(bash "$check" "$work/tree" 2>&1) || status=$?
  if [[ $status -eq 0 || $said != *"$2"* ]]; then
    echo "FAIL: $1: the check ended with $status and said: $said"
    failures=$((failures + 1))
  fi
}

fresh_copy
if ! said=$(bash "$check" "$work/tree" 2>&1); then
  echo "FAIL: the check fails on the translations as they are: $said"
  failures=$((failures + 1))
fi

printf '%s\n' 'QString added_text() { return QCoreApplication::translate("Notice", "A new text"); }' \
  >>"$work/tree/src/client.cpp"
expect_failure "a text added without its entry" "not in the template: Notice: 'A new text'"

fresh_copy
# The first finished German translation of the Button context, left unfinished.
python3 - "$work/tree/translations/quorvel_de.ts" <<'PY'
import sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
text = text.replace("<translation>Verbinden</translation>",
                    '<translation type="unfinished">Verbinden</translation>', 1)
open(path, "w", encoding="utf-8").write(text)
PY
expect_failure "an unfinished translation" "quorvel_de.ts leaves Button: 'Connect' unfinished"

fresh_copy
python3 - "$work/tree/translations/quorvel_ja.ts" <<'PY'
import re
import sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
text = re.sub(r"<message>\s*<source>Cancel</source>.*?</message>", "", text, count=1,
              flags=re.S)
open(path, "w", encoding="utf-8").write(text)
PY
expect_failure "a language without an entry" "quorvel_ja.ts has no entry for Button: 'Cancel'"

fresh_copy
sed -i '/^Comment\[ja\]=/d' "$work/tree/data/quorvel.desktop"
expect_failure "a desktop entry without a language's summary" "quorvel.desktop has no Comment[ja]"

[[ $failures -eq 0 ]] && echo "translations check: passed"
exit $((failures > 0))
