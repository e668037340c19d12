#!/usr/bin/env bash
# Fails when a translatable text of the client's sources (src/*.cpp) has no
# entry in the template translations/quorvel.ts, or one there is no longer
# in the sources, and when a language's file (translations/quorvel_*.ts)
# lacks an entry of the template or leaves one unfinished, or the desktop
# entry and the AppStream metadata (data/) lack its name and summary.
# Names each.
# `cmake --build BUILD --target update_translations` mends the template
# and adds the new texts to every language, unfinished, to be translated.
# Usage: check-translations.sh [SOURCE_ROOT]
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
lupdate=$(qtpaths6 --query QT_HOST_BINS)/lupdate
if [[ ! -x $lupdate ]]; then
  echo "check-translations: lupdate is missing: install qt6-l10n-tools" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# As the build runs it, so that the texts are read alike.
"$lupdate" -silent -locations none -no-obsolete -source-language en -I "$root/src" \
  "$root"/src/*.cpp -ts "$scratch/sources.ts"
shopt -s nullglob
languages=("$root"/translations/quorvel_*.ts)
python3 - "$root" "$scratch/sources.ts" "$root/translations/quorvel.ts" "${languages[@]}" <<'EOF'
import os
import sys
import xml.etree.ElementTree as ET


def messages(path):
    """Each message of a .ts file by its context, text and disambiguation."""
    found = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            key = (name, message.findtext("source"), message.findtext("comment") or "")
            found[key] = message
    return found


def named(key):
    context, source, comment = key
    return "%s: %r%s" % (context, source, " (%s)" % comment if comment else "")


root, sources, template, languages = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
problems = []
texts = messages(sources)
kept = messages(template)
problems += ["not in the template: " + named(k) for k in texts if k not in kept]
problems += ["in the template, not in the sources: " + named(k) for k in kept if k not in texts]
for language in languages:
    file = os.path.basename(language)
    translated = messages(language)
    for key in kept:
        message = translated.get(key)
        if message is None:
            problems.append("%s has no entry for %s" % (file, named(key)))
            continue
        translation = message.find("translation")
        forms = [translation.text] if message.get("numerus") != "yes" else [
            form.text for form in translation.iter("numerusform")]
        if translation.get("type") in ("unfinished", "vanished", "obsolete") or \
                not forms or not all(forms):
            problems.append("%s leaves %s unfinished" % (file, named(key)))
desktop_path = os.path.join(root, "data", "quorvel.desktop")
metainfo_path = os.path.join(root, "data", "org.quorvel.Quorvel.metainfo.xml.in")
if os.path.exists(desktop_path) and os.path.exists(metainfo_path):
    with open(desktop_path, encoding="utf-8") as entry:
        keys = {line.split("=", 1)[0] for line in entry if "=" in line}
    summaries = {element.get("{http://www.w3.org/XML/1998/namespace}lang")
                 for element in ET.parse(metainfo_path).getroot().iter("summary")}
    for language in languages:
        code = os.path.basename(language)[len("quorvel_"):-len(".ts")]
        for key in ("GenericName", "Comment", "Keywords"):
            if "%s[%s]" % (key, code) not in keys:
                problems.append("quorvel.desktop has no %s[%s]" % (key, code))
        if code not in summaries:
            problems.append("the AppStream metadata has no summary in %s" % code)
for problem in problems:
    print("check-translations:", problem, file=sys.stderr)
if problems:
    print("check-translations: cmake --build BUILD --target update_translations brings the "
          "template and the languages up to date; then translate what is unfinished",
          file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
