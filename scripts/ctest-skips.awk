# Reads the JUnit file that ctest --output-junit writes and prints one line:
# the tests that were skipped, grouped by the reason their output gives, or
# that none was. Usage: awk -v label=NAME -f ctest-skips.awk FILE
function unescape(s) {
  gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
  gsub(/&apos;/, "'", s); gsub(/&amp;/, "\\&", s)
  return s
}
/<testcase / {
  total++
  name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
  skipped = 0; out = 0; reason = ""; after_mark = 0
}
/<skipped / { skipped = 1 }
/<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
out {
  line = $0
  done = sub(/<\/system-out>.*/, "", line)
  line = unescape(line)
  # GoogleTest writes its reason on the line after "Skipped"; a script that
  # exits 77 ends with its own.
  if (after_mark && line != "") { reason = line; after_mark = 0; gtest = 1 }
  else if (line ~ /: Skipped$/) { after_mark = 1 }
  else if (line != "" && !gtest) { last = line }
  if (done) out = 0
}
/<\/testcase>/ {
  if (skipped) {
    if (reason == "") reason = last
    sub(/^SKIP: /, "", reason)
    if (!(reason in count)) order[++reasons] = reason
    count[reason]++
    if (count[reason] == 1) first[reason] = name
    nskipped++
  }
  gtest = 0; last = ""
}
END {
  if (nskipped == 0) { printf "%s: all %d tests ran, none was skipped\n", label, total; exit }
  printf "%s: %d of %d tests skipped, not passed:", label, nskipped, total
  for (i = 1; i <= reasons; i++) {
    r = order[i]
    printf "%s %s", (i > 1 ? ";" : ""), first[r]
    if (count[r] > 1) printf " and %d more", count[r] - 1
    printf ", because %s", r
  }
  printf "\n"
}
