#!/usr/bin/env bash
# Builds the .deb, unpacks it into a scratch root and checks what a user and
# an administrator get: both programs, the desktop entry, the icons, the
# AppStream metainfo, the man pages and the service, each validated by the
# tool that their format has, and a board server that runs from there.
# Usage: package_test.sh SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
source_dir=$1 work=$2 version=$3
rm -rf "$work"
mkdir -p "$work"
deb=$(bash "$source_dir/scripts/package.sh" "$work/build" 2>"$work/package.log") || {
  cat "$work/package.log"
  exit 1
}
root=$work/root
dpkg -x "$deb" "$root"
fail() {
  echo "FAIL: $*"
  exit 1
}

[[ $("$root/usr/bin/quorvel-board" --version) == "quorvel-board $version" ]] ||
  fail "quorvel-board --version from the package"
depends=$(dpkg-deb -f "$deb" Depends)
# Qt loads its windowing plugin at run time, where the library scan cannot
# see it, so the package that holds the plugin must be named all the same.
plugin_package=$(dpkg -S "$(qtpaths6 --plugin-dir)/platforms/libqxcb.so" | cut -d: -f1)
for needed in libqt6widgets6 libsqlite3-0 "$plugin_package"; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
# On a Wayland desktop the window runs natively only with Qt's Wayland plugin.
[[ $(dpkg-deb -f "$deb" Recommends) == *qt6-wayland* ]] || fail "Recommends lacks qt6-wayland"
for file in usr/bin/quorvel usr/share/applications/quorvel.desktop \
  usr/share/icons/hicolor/scalable/apps/quorvel.svg usr/share/icons/hicolor/48x48/apps/quorvel.png \
  usr/share/icons/hicolor/256x256/apps/quorvel.png usr/share/metainfo/org.quorvel.Quorvel.metainfo.xml \
  usr/share/man/man1/quorvel.1 usr/share/man/man1/quorvel-board.1 \
  usr/lib/systemd/system/quorvel-board.service usr/lib/systemd/system/quorvel-board@.service \
  usr/share/doc/quorvel/examples/haproxy.cfg; do
  [[ -s $root/$file ]] || fail "the package lacks $file"
done
file "$root/usr/share/icons/hicolor/48x48/apps/quorvel.png" | grep -q "48 x 48" ||
  fail "the 48x48 icon is not 48x48"

desktop-file-validate "$root/usr/share/applications/quorvel.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.quorvel.Quorvel.metainfo.xml" >"$work/appstream.log" ||
  fail "appstreamcli: $(cat "$work/appstream.log")"
grep -q "release version=\"$version\"" "$root/usr/share/metainfo/org.quorvel.Quorvel.metainfo.xml" ||
  fail "the metainfo names another version"
for page in quorvel quorvel-board; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man page $page: $warnings"
done

unit=$root/usr/lib/systemd/system/quorvel-board.service
for setting in DynamicUser=yes StateDirectory=quorvel AmbientCapabilities=CAP_NET_BIND_SERVICE \
  ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes PrivateTmp=yes \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" Restart=on-failure; do
  grep -qx "$setting" "$unit" || fail "the service lacks $setting"
done
grep -q "^ExecStart=/usr/bin/quorvel-board .*--db %S/quorvel/board.db" "$unit" ||
  fail "the service does not keep its database in its state directory"
# The template differs from the single service only in what one instance of
# it names: its port, its database and its wait for the network. Every other
# setting, the hardening and the capability among them, is the same.
template=$root/usr/lib/systemd/system/quorvel-board@.service
settings() {
  grep -E '^[A-Za-z]+=' "$1" | grep -vE '^(Description|After|Wants|EnvironmentFile|ExecStart|StateDirectory)=' | sort
}
diff <(settings "$unit") <(settings "$template") >"$work/settings.diff" ||
  fail "the template's settings differ from the service's: $(cat "$work/settings.diff")"
if command -v systemd-analyze >/dev/null; then
  # verify wants the program where ExecStart says; point it into the root.
  mkdir -p "$work/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/quorvel-board.service"
  systemd-analyze verify --man=no "$work/unit/quorvel-board.service"
  # The template, as one instance of it, with its environment file in the
  # scratch folder.
  printf 'QUORVEL_DB=postgresql:///quorvel\n' >"$work/board.env"
  sed -e "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" \
    -e "s|^EnvironmentFile=.*|EnvironmentFile=$work/board.env|" \
    "$root/usr/lib/systemd/system/quorvel-board@.service" >"$work/unit/quorvel-board@8001.service"
  systemd-analyze verify --man=no "$work/unit/quorvel-board@8001.service"
fi
command -v haproxy >/dev/null && haproxy -c -q -f "$root/usr/share/doc/quorvel/examples/haproxy.cfg"

# cmake --install puts the same files under any prefix.
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
for file in bin/quorvel bin/quorvel-board share/applications/quorvel.desktop share/man/man1/quorvel.1; do
  [[ -e $work/prefix/$file ]] || fail "cmake --install lacks $file"
done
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
  command=${command//\$\{QUORVEL_DB\}/$work/instance/board.db}
  # shellcheck disable=SC2086 # the unit's command line, split into words as systemd does
  setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs "$@" \
    "$root"$command 2>"$log" &
  instance=$!
  trap 'kill "$instance" 2>/dev/null || true' EXIT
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
chown nobody: "$work/instance"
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

echo "package: $(basename "$deb") checked"
