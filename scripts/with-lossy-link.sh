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
# In a chroot, a namespace can be made but not entered: / is no mount point.
if [[ $(id -u) -ne 0 ]] || ! ip netns add "$near" 2>/dev/null ||
  ! ip netns exec "$near" true 2>/dev/null; then
  ip netns delete "$near" 2>/dev/null || true
  echo "SKIP: network namespaces cannot be made or entered here (the test needs root)"
  exit 77
fi
ip netns add "$far"
# The near side's resolver asks the far side, where a test may listen without
# ever answering: ip netns exec puts this file in place of /etc/resolv.conf.
mkdir -p "/etc/netns/$near"
printf 'nameserver 10.77.0.2\noptions timeout:30 attempts:1\n' >"/etc/netns/$near/resolv.conf"
rm -rf "$work"
mkdir -p "$work"
pids=()
# shellcheck disable=SC2317 # run by the trap below
tear_down() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for file in "$work"/*.pid; do
    if [[ -f $file ]]; then
      kill "$(cat "$file")" 2>/dev/null || true
    fi
  done
  ip netns del "$near" 2>/dev/null || true
  ip netns del "$far" 2>/dev/null || true
  rm -rf "/etc/netns/$near"
}
trap tear_down EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

side() { ip netns exec "$1" "${@:2}"; }
for end in near far; do
  namespace=${!end}
  address=10.77.0.$([[ $end == near ]] && echo 1 || echo 2)
  side "$namespace" ip link set lo up
  side "$namespace" vde_switch --hub --sock "$work/$end.hub" --tap tap0 --daemon \
    --pidfile "$work/$end-hub.pid"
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
wirefilter --vde-plug "$work/near.hub:$work/far.hub" --delay 25 --daemon \
  --pidfile "$work/wirefilter.pid"

# Not through side(): the board must be the process that the pid names.
ip netns exec "$far" "$board" --listen 10.77.0.2:7000 --db "$work/board.db" --post-limit 0 \
  >/dev/null 2>"$work/board.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$work/board.log" && break
  sleep 0.05
done
grep -q "listening on" "$work/board.log" || { cat "$work/board.log" >&2; exit 1; }

status=0
LOSSY_BOARD=10.77.0.2:7000 LOSSY_DATABASE=$work/board.db LOSSY_FAR_SIDE=/run/netns/$far \
  side "$near" "$@" || status=$?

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
