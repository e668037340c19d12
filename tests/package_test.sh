#!/usr/bin/env bash
# Builds the two .deb packages, unpacks each into a scratch root of its own
# and checks what a user and an administrator get: the client with its
# desktop entry, icons, AppStream metainfo and man page; the board without
# the GUI stack, with its units, maintainer scripts, HAProxy example and man
# page; each validated by the tool that its format has, lintian over both,
# and a board that runs from there, reloads on SIGHUP and tells systemd
# when it is ready.
# Usage: package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
packages=$(bash "$source_dir/scripts/package.sh" "$work/build" 2>"$work/package.log") || {
  cat "$work/package.log"
  exit 1
}
client_deb=$(sed -n 1p <<<"$packages") board_deb=$(sed -n 2p <<<"$packages")
# The version that the package's own build took from the checkout, which
# a commit since the outer build's configuring has moved on: every place
# that tells it must agree with it.
version=$(dpkg-deb -f "$board_deb" Version)
client=$work/client board=$work/board
dpkg -x "$client_deb" "$client"
dpkg -x "$board_deb" "$board"
fail() {
  echo "FAIL: $*"
  exit 1
}

[[ $(dpkg-deb -f "$client_deb" Package) == quorvel && $(dpkg-deb -f "$board_deb" Package) == quorvel-board ]] ||
  fail "the packages are not quorvel and quorvel-board: $packages"
[[ $("$board/usr/bin/quorvel-board" --version) == "quorvel-board $version" ]] ||
  fail "quorvel-board --version from the package"
# The build's version, which rises with each commit, is the packages' and
# is in their files' names, so that a newer build installs over an older.
for deb in "$client_deb" "$board_deb"; do
  [[ $(dpkg-deb -f "$deb" Version) == "$version" && $(basename "$deb") == *"_${version}_amd64.deb" ]] ||
    fail "$(basename "$deb") is not of version $version: $(dpkg-deb -f "$deb" Version)"
done
depends=$(dpkg-deb -f "$client_deb" Depends)
# Qt loads its windowing plugin at run time, where the library scan cannot
# see it, so the package that holds the plugin must be named all the same.
plugin_package=$(dpkg -S "$(qtpaths6 --plugin-dir)/platforms/libqxcb.so" | cut -d: -f1)
# So are the Japanese font and Qt's own translations, which the client
# loads by name.
for needed in libqt6widgets6 "$plugin_package" fonts-ipafont-gothic qt6-translations-l10n; do
  [[ $depends == *"$needed"* ]] || fail "the client's Depends lacks $needed: $depends"
done
# On a Wayland desktop the window runs natively only with Qt's Wayland plugin.
[[ $(dpkg-deb -f "$client_deb" Recommends) == *qt6-wayland* ]] || fail "Recommends lacks qt6-wayland"
# A board machine gets no GUI stack.
board_depends=$(dpkg-deb -f "$board_deb" Depends)
[[ $board_depends == *libsqlite3-0* && $board_depends == *libsystemd0* ]] ||
  fail "the board's Depends lacks SQLite or libsystemd: $board_depends"
[[ $board_depends != *qt6* && $board_depends != *libx* && $board_depends != *wayland* ]] ||
  fail "the board depends on the GUI stack: $board_depends"
for file in usr/bin/quorvel usr/share/applications/quorvel.desktop \
  usr/share/icons/hicolor/scalable/apps/quorvel.svg usr/share/icons/hicolor/48x48/apps/quorvel.png \
  usr/share/icons/hicolor/256x256/apps/quorvel.png usr/share/metainfo/org.quorvel.Quorvel.metainfo.xml \
  usr/share/man/man1/quorvel.1.gz usr/share/doc/quorvel/copyright usr/share/doc/quorvel/changelog.gz; do
  [[ -s $client/$file ]] || fail "the client's package lacks $file"
done
for file in usr/bin/quorvel-board usr/share/man/man1/quorvel-board.1.gz \
  usr/lib/systemd/system/quorvel-board.service usr/lib/systemd/system/quorvel-board@.service \
  usr/share/doc/quorvel-board/examples/haproxy.cfg usr/share/doc/quorvel-board/copyright \
  usr/share/doc/quorvel-board/changelog.gz; do
  [[ -s $board/$file ]] || fail "the board's package lacks $file"
done
[[ ! -e $board/usr/bin/quorvel && ! -e $client/usr/bin/quorvel-board ]] ||
  fail "a package holds the other's program"
dpkg-deb --ctrl-tarfile "$board_deb" | tar -t | sort | tr '\n' ' ' | grep -q "./postinst ./postrm ./prerm" ||
  fail "the board's package lacks its maintainer scripts"
file "$client/usr/share/icons/hicolor/48x48/apps/quorvel.png" | grep -q "48 x 48" ||
  fail "the 48x48 icon is not 48x48"
# Debian's own checks, errors and warnings alike, and among the pedantic
# ones every hardening flag that dpkg-buildflags gives: fortified functions,
# stack protector, relro and bindnow.
lintian -I --pedantic --fail-on error,warning --tag-display-limit 0 "$client_deb" "$board_deb" \
  >"$work/lintian.log" 2>&1 || fail "lintian: $(grep -v 'root privileges' "$work/lintian.log")"
! grep 'hardening-' "$work/lintian.log" || fail "the programs lack hardening that Debian's packages have"

desktop-file-validate "$client/usr/share/applications/quorvel.desktop"
appstreamcli validate --no-net "$client/usr/share/metainfo/org.quorvel.Quorvel.metainfo.xml" >"$work/appstream.log" ||
  fail "appstreamcli: $(cat "$work/appstream.log")"
grep -q "release version=\"$version\"" "$client/usr/share/metainfo/org.quorvel.Quorvel.metainfo.xml" ||
  fail "the metainfo names another version"
for page in "$client/usr/share/man/man1/quorvel.1.gz" "$board/usr/share/man/man1/quorvel-board.1.gz"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man page $page: $warnings"
done
root=$board

unit=$root/usr/lib/systemd/system/quorvel-board.service
for setting in DynamicUser=yes StateDirectory=quorvel AmbientCapabilities=CAP_NET_BIND_SERVICE \
  ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes PrivateTmp=yes \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" Restart=on-failure Type=notify \
  "ExecReload=/bin/kill -HUP \$MAINPID" EnvironmentFile=-/etc/default/quorvel-board; do
  grep -qx "$setting" "$unit" || fail "the service lacks $setting"
done
grep -q "^ExecStart=/usr/bin/quorvel-board .*--db %S/quorvel/board.db" "$unit" ||
  fail "the service does not keep its database in its state directory"
# The template differs from the single service only in what one instance of
# it names: its port, its database and its wait for the network. Every other
# setting, the hardening and the capability among them, is the same.
template=$root/usr/lib/systemd/system/quorvel-board@.service
settings() {
  grep -E '^[A-Za-z]+=' "$1" | grep -vE '^(Description|After|Wants|EnvironmentFile|ExecStart|ExecStartPre|ExecReload|StateDirectory)=' | sort
}
diff <(settings "$unit") <(settings "$template") >"$work/settings.diff" ||
  fail "the template's settings differ from the service's: $(cat "$work/settings.diff")"
if command -v systemd-analyze >/dev/null; then
  # verify wants the program where ExecStart says; point it into the root.
  mkdir -p "$work/unit"
  sed "s|^\(Exec[A-Za-z]*\)=/usr/bin/|\1=$root/usr/bin/|" "$unit" >"$work/unit/quorvel-board.service"
  systemd-analyze verify --man=no "$work/unit/quorvel-board.service"
  # The template, as one instance of it, with its environment file in the
  # scratch folder.
  printf 'QUORVEL_DB=postgresql:///quorvel\nQUORVEL_PROXY_FROM=192.0.2.20\n' >"$work/board.env"
  sed -e "s|^\(Exec[A-Za-z]*\)=/usr/bin/|\1=$root/usr/bin/|" \
    -e "s|^EnvironmentFile=.*|EnvironmentFile=$work/board.env|" \
    "$root/usr/lib/systemd/system/quorvel-board@.service" >"$work/unit/quorvel-board@8001.service"
  systemd-analyze verify --man=no "$work/unit/quorvel-board@8001.service"
fi
grep -qx "EnvironmentFile=-/etc/default/quorvel-board@%i" "$template" ||
  fail "the template has no options file for each instance"
command -v haproxy >/dev/null && haproxy -c -q -f "$root/usr/share/doc/quorvel-board/examples/haproxy.cfg"

# cmake --install puts the same files in place, both components, under any
# root.
DESTDIR=$work/installed cmake --install "$work/build" >/dev/null
for file in bin/quorvel bin/quorvel-board share/applications/quorvel.desktop \
  share/man/man1/quorvel.1.gz share/man/man1/quorvel-board.1.gz; do
  [[ -e $work/installed/usr/$file ]] || fail "cmake --install lacks $file"
done
# Given another prefix at install time, everything goes under it, the
# units too, and they name the program where it went.
elsewhere=$work/elsewhere/opt/q
DESTDIR=$work/elsewhere cmake --install "$work/build" --prefix /opt/q >/dev/null
outside=$(find "$work/elsewhere" -type f ! -path "$elsewhere/*")
[[ -z $outside ]] || fail "cmake --install --prefix /opt/q put files outside it: $outside"
for unit in quorvel-board.service quorvel-board@.service; do
  grep -q '^ExecStart=/opt/q/bin/quorvel-board ' "$elsewhere/lib/systemd/system/$unit" ||
    fail "the $unit installed under /opt/q does not run /opt/q/bin/quorvel-board"
done

# The board at work as its units run it: ready for systemd once it listens,
# its options file read again on SIGHUP, where it keeps serving, and the
# health in its metrics. systemd's notification socket is one that Python
# binds, which prints each message it gets, a line for each field.
options=$work/life/options
mkdir -p "$work/life"
# A mistake in the options file is refused as one on the command line, and
# named with the file. Each case: what the options line holds, and what the
# message holds.
while IFS='|' read -r line holds; do
  printf 'OTHER=1\nQUORVEL_BOARD_OPTIONS=%s\n' "$line" >"$options"
  code=0
  message=$("$root/usr/bin/quorvel-board" --db "$work/life/never.db" --options-file "$options" 2>&1) ||
    code=$?
  [[ $code -eq 2 && $message == *"$holds"* ]] || fail "the options file's $line gave $code: $message"
done <<CASES
--help|in $options: --help has no place in an options file
"--options-file /etc/passwd"|--options-file has no place in an options file
'--post-limit many'|in $options: --post-limit takes a whole number
--listen|in $options: --listen needs a value
stray|in $options: unexpected argument 'stray'
CASES
[[ ! -e $work/life/never.db ]] || fail "a board with a bad options file opened its database"
# The file's options come after the command line's, and win: the board
# listens where the file says, not on the command line's address, which is
# none of this machine's.
printf '# read at start and on SIGHUP\nQUORVEL_BOARD_OPTIONS="--listen 127.0.0.1:0 --post-limit 30"\n' >"$options"
python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("bound", flush=True)
while True:
    print(s.recv(4096).decode(), flush=True)
' "$work/life/notify" >"$work/life/notified" &
notified=$!
trap 'kill "$notified" 2>/dev/null || true' EXIT
wait_for() {
  local file=$1 pattern=$2 what=$3
  for _ in $(seq 200); do
    grep -q -- "$pattern" "$file" && return 0
    sleep 0.05
  done
  fail "$what: $(cat "$file")"
}
wait_for "$work/life/notified" bound "the notification socket was not bound"
NOTIFY_SOCKET=$work/life/notify "$root/usr/bin/quorvel-board" --listen 192.0.2.1:1000 \
  --db "$work/life/board.db" --metrics 127.0.0.1:0 --options-file "$options" 2>"$work/life/log" &
life=$!
trap 'kill "$notified" "$life" 2>/dev/null || true' EXIT
wait_for "$work/life/notified" "^READY=1" "systemd was not told that the board is ready"
grep -q "listening on" "$work/life/log" || fail "READY came before the board listened"
life_port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/life/log")
ask() {
  exec 3<>"/dev/tcp/127.0.0.1/$life_port"
  printf '%s' "$1" >&3
  cat <&3
  exec 3<&-
}
printf '# read at start and on SIGHUP\nQUORVEL_BOARD_OPTIONS="--listen 127.0.0.1:0 --post-limit 1 --threads 1 --log-requests 0 --proxy-protocol --db postgresql://board:S3cretPw@192.0.2.9/quorvel"\n' >"$options"
kill -HUP "$life"
wait_for "$work/life/log" "reload: --post-limit 1, was 30: in force now" "SIGHUP did not take the new post limit"
for said in "reload: --threads 1, was one for each core: needs a restart" \
  "reload: --proxy-protocol on, was off: needs a restart" \
  "reload: --db postgresql://board:\*\*\*@192.0.2.9/quorvel, was .*: needs a restart" \
  "reload: --log-requests 0, was 100: in force now"; do
  grep -q "$said" "$work/life/log" || fail "the reload did not say \"$said\": $(cat "$work/life/log")"
done
! grep -q S3cretPw "$work/life/log" || fail "the reload logged a database's password"
wait_for "$work/life/notified" "^RELOADING=1" "systemd was not told of the reload"
# One post a minute, after a burst of one: the second is refused.
[[ $(ask post_first_one) == "Stored post #"* ]] || fail "the first post after the reload was not stored"
[[ $(ask post_second_one) == *"posted too often"* ]] || fail "the new post limit is not in force"
printf 'QUORVEL_BOARD_OPTIONS="--bogus"\n' >"$options"
kill -HUP "$life"
wait_for "$work/life/log" "the options above are refused; nothing changed" "a bad options file was not refused"
[[ $(ask index) == *"QUORVEL board"* ]] || fail "the board did not serve after its reloads"
metrics_port=$(sed -n 's/.*metrics at http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/life/log")
exec 3<>"/dev/tcp/127.0.0.1/$metrics_port"
printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
metrics=$(cat <&3)
exec 3<&-
for line in "quorvel_board_build_info{version=\"$version\"} 1" "quorvel_board_store_reachable 1" \
  "quorvel_board_posting_stopped 0" "quorvel_board_free_space_bytes " "process_resident_memory_bytes " \
  "process_open_fds " "process_cpu_seconds_total " "process_max_fds "; do
  [[ $metrics == *$'\n'"$line"* ]] || fail "the metrics lack $line"
done
kill -TERM "$life"
wait "$life" || fail "the board did not stop cleanly on SIGTERM: $(cat "$work/life/log")"
wait_for "$work/life/notified" "^STOPPING=1" "systemd was not told that the board stops"
kill "$notified"
trap - EXIT
# The template's ExecStart, for one instance on a privileged port, run as the
# unit runs it: as a user of its own with CAP_NET_BIND_SERVICE alone. The same
# run without the capability must be refused, or the first proves nothing.
run_instance() {
  local port=$1 log=$2
  shift 2
  local command
  # Lines that end in a backslash go on, as systemd reads them.
  command=$(sed -n '/^ExecStart=/{:more;/\\$/{N;s/\\\n//;b more};s/^ExecStart=//p}' "$template")
  command=${command//%i/$port}
  command=${command//\$\{QUORVEL_DB\}/$reachable/db/board.db}
  # HAProxy's address, here the client's own.
  command=${command//\$\{QUORVEL_PROXY_FROM\}/127.0.0.1}
  # Unset, as without --read-db: systemd makes no word of it.
  command=${command//\$QUORVEL_SEARCH/}
  # shellcheck disable=SC2086 # the unit's command line, split into words as systemd does
  setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs "$@" \
    "$reachable/root"$command 2>"$log" &
  instance=$!
  trap 'kill "$instance" 2>/dev/null || true; rm -rf "$reachable"' EXIT
  for _ in $(seq 100); do
    grep -q "listening on" "$log" && break
    kill -0 "$instance" 2>/dev/null || break
    sleep 0.05
  done
}
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: the template's ExecStart runs as another user with one capability only under root"
  exit 77
fi
mkdir -p "$work/instance"
# The program and its database where nobody may reach them, wherever the
# build is: under /root, say, whose mode is 0700.
reachable=$(mktemp -d /tmp/quorvel-package-test.XXXXXX)
trap 'rm -rf "$reachable"' EXIT
chmod 755 "$reachable"
dpkg -x "$board_deb" "$reachable/root"
mkdir "$reachable/db"
chown nobody: "$reachable/db"
# A privileged port that nothing here listens on.
port=$(comm -23 <(seq 900 1023 | sort) <(ss -Hltn | awk '{ sub(/.*:/, "", $4); print $4 }' | sort) | sed -n 1p)
capability=("--inh-caps=-all,+net_bind_service" --ambient-caps=+net_bind_service
  "--bounding-set=-all,+net_bind_service")
run_instance "$port" "$work/instance/with.log" "${capability[@]}"
grep -q "listening on 0.0.0.0:$port" "$work/instance/with.log" || {
  kill "$instance" 2>/dev/null || true
  fail "the template's board with CAP_NET_BIND_SERVICE: $(cat "$work/instance/with.log")"
}
# It stands behind HAProxy, which names each client in a PROXY protocol
# header; a connection without one is closed unanswered.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'PROXY TCP4 198.51.100.22 10.0.0.11 35646 %s\r\nindex' "$port" >&3
reply=$(cat <&3)
exec 3<&-
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf index >&3
unnamed=$(cat <&3 2>/dev/null || true)
exec 3<&-
kill -TERM "$instance"
wait "$instance" || fail "the template's board did not stop cleanly on SIGTERM"
[[ $reply == *"QUORVEL board"* ]] || fail "the template's board answered: $reply"
grep -q "^198.51.100.22:35646 index " "$work/instance/with.log" ||
  fail "the template's board did not log the client that the header named: $(cat "$work/instance/with.log")"
[[ -z $unnamed ]] || fail "the template's board answered a connection without a header: $unnamed"
run_instance "$port" "$work/instance/without.log" --inh-caps=-all --bounding-set=-all
wait "$instance" && fail "the template's board listened on port $port without the capability"
grep -q "port $port is privileged" "$work/instance/without.log" ||
  fail "without the capability: $(cat "$work/instance/without.log")"

rm -rf "$reachable"
trap - EXIT
echo "packages: $(basename "$client_deb") and $(basename "$board_deb") checked"
