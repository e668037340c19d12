#!/usr/bin/env bash
# The board's package through a service's life, in a fresh Debian 12 machine
# booted with systemd (systemd-nspawn -b): installed, started by nothing,
# enabled and ready once systemctl start returns, reloaded without a
# restart, upgraded onto the new program without refusing a connection,
# stopped on removal, purged. The
# upgrade installs the same package again, which runs its maintainer scripts
# as an upgrade does and replaces the program's file as one does.
# Usage: service_life.sh PACKAGE_DIR WORK_DIR
# Needs root, systemd-nspawn and debootstrap, and a network to Debian's
# mirror for the first run; exits 77, saying which is missing, without them.
# The machine's base system is kept in WORK_DIR, so that a second run costs
# only the boot.
set -euo pipefail
packages=$1 work=$2
skip() {
  echo "SKIP: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "a booted container needs root, and this runs as $(id -un)"
for tool in systemd-nspawn debootstrap; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
board_deb=$(find "$packages" -maxdepth 1 -name 'quorvel-board_*.deb' | sed -n 1p)
[[ -n $board_deb ]] || { echo "FAIL: no quorvel-board package in $packages"; exit 1; }

mkdir -p "$work"
base=$work/base.tar
if [[ ! -s $base ]]; then
  made=$work/made
  rm -rf "$made"
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | sed -n 1p)
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2 bookworm "$made" \
    "${mirror:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1 ||
    skip "no Debian 12 root could be made here: $(tail -n 1 "$work/debootstrap.log")"
  cp /etc/apt/sources.list.d/debian.sources "$made/etc/apt/sources.list.d/" 2>/dev/null || true
  tar -C "$made" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$made"
fi
machine=$work/machine
rm -rf "$machine"
mkdir -p "$machine"
tar -C "$machine" -xf "$base"
cp /etc/resolv.conf "$machine/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$machine/root/debs"
cp "$board_deb" "$machine/root/debs/quorvel-board.deb"

# What the machine does once booted, as a service of its own; each finding
# is a FAIL line in /root/life.log, which ends with DONE.
cat >"$machine/root/life.sh" <<'LIFE'
#!/bin/bash
exec >/root/life.log 2>&1
export DEBIAN_FRONTEND=noninteractive
fail() { echo "FAIL: $*"; }
main_pid() { systemctl show -p MainPID --value "$1"; }
# Waits, 10 s at most, for the journal of UNIT to hold TIMES lines (1
# unless given) with TEXT.
journal_says() {
  for _ in $(seq 100); do
    [[ $(journalctl -u "$1" --no-pager | grep -cF -- "$2") -ge ${3:-1} ]] && return 0
    sleep 0.1
  done
  return 1
}
program_of() { readlink "/proc/$(main_pid "$1")/exe"; }

apt-get install -y -q /root/debs/quorvel-board.deb >/root/install.log 2>&1 ||
  fail "apt install: $(tail -n 5 /root/install.log)"
[[ $(systemctl is-active quorvel-board) != active ]] || fail "a fresh install started the board"
systemctl enable --now quorvel-board || fail "systemctl enable --now quorvel-board"
# Type=notify: start returns once the board listens.
ss -Hltn 'sport = :1000' | grep -q LISTEN || fail "port 1000 was not open when systemctl start returned"
[[ $(systemctl show -p StatusText --value quorvel-board) == "listening on 0.0.0.0:1000" ]] ||
  fail "the status is $(systemctl show -p StatusText --value quorvel-board)"

before=$(main_pid quorvel-board)
echo 'QUORVEL_BOARD_OPTIONS="--post-limit 5 --threads 1"' >/etc/default/quorvel-board
systemctl reload quorvel-board || fail "systemctl reload: $(journalctl -u quorvel-board --no-pager | tail -n 5)"
journal_says quorvel-board "reload: --post-limit 5, was 30: in force now" ||
  fail "the reload did not take --post-limit"
journal_says quorvel-board "reload: --threads 1, was one for each core: needs a restart" ||
  fail "the reload did not say that --threads needs a restart"
# Until a restart, each reload says again what waits for it.
systemctl kill -s HUP quorvel-board
journal_says quorvel-board "reload: --threads 1, was one for each core: needs a restart" 2 ||
  fail "a bare SIGHUP was not taken as a reload"
[[ $(systemctl is-active quorvel-board) == active && $(main_pid quorvel-board) == "$before" ]] ||
  fail "SIGHUP or the reload stopped or restarted the board"

# An options file that the board's user may not read: the reload fails and
# says why, and the board goes on.
chmod 600 /etc/default/quorvel-board
! systemctl reload quorvel-board 2>/dev/null || fail "a reload of an options file that the board may not read succeeded"
journal_says quorvel-board "Permission denied; the board reads it as its own user" ||
  fail "the refused reload did not say why"
[[ $(systemctl is-active quorvel-board) == active ]] || fail "a refused reload stopped the board"
chmod 644 /etc/default/quorvel-board

# An instance of the template without its environment file says what to put
# there.
! systemctl start quorvel-board@1001 2>/dev/null || fail "an instance without board.env started"
journal_says quorvel-board@1001 "QUORVEL_DB is not set: /etc/quorvel/board.env must name" ||
  fail "an instance without board.env did not say what it needs"
systemctl reset-failed quorvel-board@1001
mkdir -p /etc/quorvel
install -m 600 /dev/null /etc/quorvel/board.env
# One from before the boards believed HAProxy alone is told what to add.
printf 'QUORVEL_DB=/tmp/board.db\n' >/etc/quorvel/board.env
! systemctl start quorvel-board@1001 2>/dev/null || fail "an instance without QUORVEL_PROXY_FROM started"
journal_says quorvel-board@1001 "QUORVEL_PROXY_FROM is not set: /etc/quorvel/board.env must name" ||
  fail "an instance without QUORVEL_PROXY_FROM did not say what it needs"
systemctl reset-failed quorvel-board@1001
printf 'QUORVEL_DB=/tmp/board.db\nQUORVEL_PROXY_FROM=127.0.0.1\n' >/etc/quorvel/board.env
systemctl start quorvel-board@1001 || fail "systemctl start quorvel-board@1001"
echo 'QUORVEL_BOARD_OPTIONS="--max-connections 100"' >/etc/default/quorvel-board@1001
systemctl reload quorvel-board@1001 || fail "systemctl reload quorvel-board@1001"
journal_says quorvel-board@1001 "reload: --max-connections 100, was 4096: in force now" ||
  fail "the instance did not read its own options file"
instance_before=$(main_pid quorvel-board@1001)
before=$(main_pid quorvel-board)

# A client in a tight loop throughout the upgrade: the listening socket
# stays open while the board restarts, so that no connection is refused
# and each is answered, by the old board or the new.
asking() {
  local served=0 refused=0 unanswered=0 reply
  while [[ ! -e /root/upgraded ]]; do
    if exec 3<>/dev/tcp/127.0.0.1/1000; then
      printf index >&3
      reply=$(cat <&3)
      exec 3<&-
      if [[ $reply == *"QUORVEL board"* ]]; then
        served=$((served + 1))
      else
        unanswered=$((unanswered + 1))
        printf '%s %q\n' "$(date +%T.%N)" "$reply" >>/root/unanswered
      fi
    else
      refused=$((refused + 1))
    fi
  done 2>/dev/null
  echo "$served $refused $unanswered"
}
asking >/root/asked &
asker=$!
sleep 0.5
apt-get install -y -q --reinstall /root/debs/quorvel-board.deb >/root/upgrade.log 2>&1 ||
  fail "the upgrade: $(tail -n 5 /root/upgrade.log)"
sleep 0.5
touch /root/upgraded
wait "$asker"
read -r served refused unanswered </root/asked
echo "during the upgrade: $served served, $refused refused, $unanswered unanswered"
[[ $refused -eq 0 && $unanswered -eq 0 && $served -gt 0 ]] ||
  fail "during the upgrade, $served connections were served, $refused refused and $unanswered unanswered:" \
    "$(cat /root/unanswered 2>/dev/null)" "$(journalctl -u quorvel-board -o short-precise --no-pager | grep -vE " ok [0-9.]+ms$" | tail -n 12)"
for unit in quorvel-board quorvel-board@1001; do
  [[ $(systemctl is-active "$unit") == active ]] || fail "$unit does not run after the upgrade"
  [[ $(program_of "$unit") == /usr/bin/quorvel-board ]] ||
    fail "$unit runs $(program_of "$unit") after the upgrade"
  [[ $(systemctl show -p NeedDaemonReload --value "$unit") == no ]] ||
    fail "systemd wants a daemon-reload for $unit after the upgrade"
done
[[ $(main_pid quorvel-board) != "$before" && $(main_pid quorvel-board@1001) != "$instance_before" ]] ||
  fail "the upgrade did not restart the boards"
# A new address for the next start: the sockets kept on the old one are
# closed, and the port is free for the new.
echo 'QUORVEL_BOARD_OPTIONS="--listen 127.0.0.1:1000"' >/etc/default/quorvel-board
systemctl restart quorvel-board || fail "a restart onto 127.0.0.1:1000: $(journalctl -u quorvel-board --no-pager | tail -n 3)"
[[ $(ss -Hltn 'sport = :1000' | awk '{ print $4 }' | sort -u) == 127.0.0.1:1000 ]] ||
  fail "after a restart onto 127.0.0.1:1000, port 1000 is listened on at $(ss -Hltn 'sport = :1000')"
systemctl stop quorvel-board@1001
apt-get install -y -q --reinstall /root/debs/quorvel-board.deb >/root/upgrade2.log 2>&1
[[ $(systemctl is-active quorvel-board@1001) != active ]] || fail "the upgrade started a stopped board"
systemctl start quorvel-board@1001

apt-get remove -y -q quorvel-board >/root/remove.log 2>&1 || fail "apt remove: $(tail -n 5 /root/remove.log)"
for unit in quorvel-board quorvel-board@1001; do
  [[ $(systemctl is-active "$unit") != active ]] || fail "$unit still runs after apt remove"
done
! pgrep -x quorvel-board >/dev/null || fail "a board still runs after apt remove: $(pgrep -ax quorvel-board)"
[[ -d /var/lib/private/quorvel ]] || fail "apt remove took the board's database"
apt-get purge -y -q quorvel-board >/root/purge.log 2>&1 || fail "apt purge: $(tail -n 5 /root/purge.log)"
! ls /etc/systemd/system/*.wants/quorvel-board* >/dev/null 2>&1 ||
  fail "apt purge left $(ls /etc/systemd/system/*.wants/quorvel-board*)"
[[ ! -e /var/lib/quorvel && ! -e /var/lib/private/quorvel ]] || fail "apt purge left the state directory"
[[ -e /etc/default/quorvel-board ]] || fail "apt purge took the operator's options file"
echo DONE
systemctl poweroff
LIFE
chmod +x "$machine/root/life.sh"
cat >"$machine/etc/systemd/system/life.service" <<'UNIT'
[Unit]
Description=The board package's service life
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/root/life.sh
[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/life.service "$machine/etc/systemd/system/multi-user.target.wants/life.service"

# The machine powers itself off once done; 300 s bound it all the same.
# Named for this run alone: nspawn names a machine after its folder, and the
# runs of two suites on one host, each in a "machine" folder of its own,
# would share that name, and the scope that their units are signalled in.
name=quorvel-life-$$-$RANDOM
status=0
timeout 300 systemd-nspawn -q -b -D "$machine" -M "$name" --register=no --keep-unit --console=pipe \
  >"$work/boot.log" 2>&1 </dev/null || status=$?
# The checks write their log from their first step on: none means that the
# machine never came as far as multi-user, which is this host's doing.
if [[ ! -s $machine/root/life.log ]]; then
  [[ $status -ne 124 ]] || skip "a container booted here does not reach multi-user within 300 s"
  skip "a container cannot be booted here: $(grep -v '^$' "$work/boot.log" | tail -n 1)"
fi
if grep -q "^FAIL" "$machine/root/life.log" || ! grep -q "^DONE" "$machine/root/life.log"; then
  echo "FAIL: in the booted machine:"
  cat "$machine/root/life.log"
  exit 1
fi
# The machine is kept where a check failed, for a look inside; the base stays.
rm -rf "$machine"
echo "service life: installed, ready, reloaded, upgraded, removed and purged in a booted machine"
