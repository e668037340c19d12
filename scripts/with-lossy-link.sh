#!/usr/bin/env bash
# Runs COMMAND on the near side of a distant, lossy link built on this
# machine: two network namespaces, each with a tap device on a VDE hub, the
# two hubs joined by wirefilter (25 ms each way), and nftables dropping 3% of
# the data segments that enter each side. A real quorvel-board listens on the
# far side, at LOSSY_BOARD (10.77.0.2:7000), with its database at
# LOSSY_DATABASE; LOSSY_FAR_SIDE names the far namespace for setns(). The
# near side's resolver asks 10.77.0.2 port 53.
# Usage: with-lossy-link.sh QUORVEL_BOARD WORK_DIR COMMAND [ARGUMENT ...]
# Needs root for the namespaces: exits 77 where they cannot be made or entered.
set -euo pipefail
board=$1 work=$2
shift 2

near=quorvel-near-$$ far=quorvel-far-$$
# The skip names what stood in the way, as told by ip itself: root without
# CAP_SYS_ADMIN, in a container, cannot make one; in a chroot, a namespace can
# be made but not entered, as / is no mount point.
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: network namespaces need root, and this runs as $(id -un)"
  exit 77
fi
if ! refusal=$(ip netns add "$near" 2>&1); then
  ip netns delete "$near" 2>/dev/null || true
  echo "SKIP: a network namespace cannot be made here, even as root: ${refusal//$'\n'/ }"
  exit 77
fi
if ! refusal=$(ip netns exec "$near" true 2>&1); then
  ip netns delete "$near" 2>/dev/null || true
  echo "SKIP: a network namespace can be made but not entered here, even as root" \
    "(in a chroot, / is no mount point): ${refusal//$'\n'/ }"
  exit 77
fi

# Every process that this script starts runs in one of the two namespaces,
# the hubs and wirefilter included, in the background of this script rather
# than as a daemon: the tear-down needs no list of pids, which one failed
# step or another would leave short. Whatever is in a namespace is stopped,
# killed if it does not go, and waited for; then the namespace goes.
# shellcheck disable=SC2317 # run by the trap below
empty_namespace() {
  local namespace=$1 signal pids
  for signal in TERM KILL; do
    pids=$(ip netns pids "$namespace" 2>/dev/null) || return 0
    [[ -n $pids ]] || return 0
    # shellcheck disable=SC2086 # one pid a word
    kill -"$signal" $pids 2>/dev/null
    for _ in $(seq 60); do
      [[ -n $(ip netns pids "$namespace" 2>/dev/null) ]] || return 0
      sleep 0.05
    done
  done
  echo "left running in $namespace: $(ip netns pids "$namespace" | tr '\n' ' ')" >&2
}
# shellcheck disable=SC2317 # run by the trap below
tear_down() {
  set +e
  local namespace
  for namespace in "$near" "$far"; do
    empty_namespace "$namespace"
    ip netns delete "$namespace" 2>/dev/null
  done
  rm -rf "/etc/netns/$near"
  wait
}
trap tear_down EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A run killed past its traps leaves its namespaces behind, named after its
# pid: they go once that pid is gone.
for stale in $(ip netns list | sed -n 's/^\(quorvel-\(near\|far\)-\([0-9]*\)\).*/\1/p'); do
  if ! kill -0 "${stale##*-}" 2>/dev/null; then
    empty_namespace "$stale"
    ip netns delete "$stale"
    rm -rf "/etc/netns/$stale"
  fi
done

ip netns add "$far"
# The near side's resolver asks the far side, where a test may listen without
# ever answering: ip netns exec puts this file in place of /etc/resolv.conf.
mkdir -p "/etc/netns/$near"
printf 'nameserver 10.77.0.2\noptions timeout:30 attempts:1\n' >"/etc/netns/$near/resolv.conf"
rm -rf "$work"
mkdir -p "$work"

side() { ip netns exec "$1" "${@:2}"; }
# Runs COMMAND until it succeeds, 100 times at most, 50 ms apart: a program
# in the background makes its devices and sockets in its own time.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  echo "$what did not come up" >&2
  return 1
}

# The hubs and wirefilter read commands on their standard input, and stop at
# its end: a pipe whose only writer is this script keeps them, and its end
# stops them should this script be killed past its traps.
mkfifo "$work/console"
exec {console}<>"$work/console"
for end in near far; do
  namespace=${!end}
  address=10.77.0.$([[ $end == near ]] && echo 1 || echo 2)
  side "$namespace" ip link set lo up
  side "$namespace" vde_switch --hub --sock "$work/$end.hub" --tap tap0 \
    <"$work/console" {console}>&- >"$work/$end-hub.log" 2>&1 &
  wait_for "the $end side's tap0" side "$namespace" ip link show tap0
  wait_for "the $end side's hub" test -S "$work/$end.hub/ctl"
  side "$namespace" ip addr add "$address/24" dev tap0
  side "$namespace" ip link set tap0 up
  # Segments with a payload of more than 48 bytes: the requests and replies,
  # not the handshakes or the bare acknowledgements.
  side "$namespace" nft -f - <<'EOF'
table inet lossy {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto tcp ip length > 100 numgen random mod 100 < 3 counter drop
  }
}
EOF
done
# Its sockets are files, reached from any namespace: the far one holds it
# only so that the tear-down finds it there.
side "$far" wirefilter --vde-plug "$work/near.hub:$work/far.hub" --delay 25 \
  <"$work/console" {console}>&- >"$work/wirefilter.log" 2>&1 &

side "$far" "$board" --listen 10.77.0.2:7000 --db "$work/board.db" --post-limit 0 {console}>&- \
  >/dev/null 2>"$work/board.log" &
if ! wait_for "the board" grep -q "listening on" "$work/board.log"; then
  cat "$work/board.log" >&2
  exit 1
fi
# A handshake across the link, which loses no segment that small, shows
# that wirefilter has joined the hubs.
wait_for "the link" side "$near" timeout 1 bash -c 'exec 3<>/dev/tcp/10.77.0.2/7000'

status=0
# In the background, so that a signal ends it at once through the traps.
LOSSY_BOARD=10.77.0.2:7000 LOSSY_DATABASE=$work/board.db LOSSY_FAR_SIDE=/run/netns/$far \
  ip netns exec "$near" "$@" {console}>&- &
wait $! || status=$?

# Without drops the run would prove nothing.
dropped=0
for end in near far; do
  counted=$(side "${!end}" nft list ruleset | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
  echo "$end side dropped ${counted:-0} data segments"
  dropped=$((dropped + ${counted:-0}))
done
if [[ $dropped -eq 0 ]]; then
  echo "no segment was dropped: the link is not lossy" >&2
  status=1
fi
exit "$status"
