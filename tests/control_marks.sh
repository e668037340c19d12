#!/usr/bin/env bash
# The marks that a real board shows for control characters (U+2409 for a
# tab, and so on) are drawn, not left as empty boxes: some installed font
# holds each of them, as fontconfig, through which the window finds its
# fonts, says. The client's package depends on that font.
# Usage: control_marks.sh BOARD OUTPUT_DIR
set -euo pipefail
board=$1 work=$2
python=/usr/bin/python3
for program in fc-list "$python"; do
  command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"
"$board" --listen 127.0.0.1:0 --db "$work/board.db" --min-free-space 0 --threads 2 \
  >"$work/board.log" 2>&1 &
board_pid=$!
trap 'kill "$board_pid" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 300); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/board.log")
  [[ -n $port ]] && break
  kill -0 "$board_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $port ]] || { echo "the board did not start:"; cat "$work/board.log"; exit 1; }

# Every control character that a post can hold, posted and read back; the
# marks in the answer, one code point a line.
"$python" - "$port" >"$work/marks.txt" <<'EOF'
import socket
import sys

port = int(sys.argv[1])


def exchange(request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request.encode("utf-8"))
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    return reply.decode("utf-8")


controls = "".join(chr(c) for c in range(1, 32)) + "\x7f\x85\u2028\u202e"
exchange("post_marks_" + controls)
shown = exchange("marks")
for mark in sorted({ch for ch in shown if 0x2400 <= ord(ch) <= 0x243F}):
    print("%04X" % ord(mark))
EOF
if [[ $(wc -l <"$work/marks.txt") -lt 30 ]]; then
  echo "the board showed too few marks:"
  cat "$work/marks.txt"
  exit 1
fi
missing=()
while read -r mark; do
  [[ -n $(fc-list ":charset=$mark" family) ]] || missing+=("U+$mark")
done <"$work/marks.txt"
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "no installed font holds ${missing[*]}: they show as empty boxes"
  exit 1
fi
echo "control marks: $(wc -l <"$work/marks.txt") marks, each in an installed font"
