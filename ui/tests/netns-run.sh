#!/usr/bin/env bash
# Runs a command in a private network namespace: loopback plus a veth pair whose two ends
# both live inside it, so WebRTC between two tabs has a network to gather candidates on
# and no packet can leave the machine.
set -euo pipefail
if [[ "${KESTRO_IN_NETNS:-}" != 1 ]]; then
  exec env KESTRO_IN_NETNS=1 unshare -n "$0" "$@"
fi
ip link set lo up
ip link add kveth0 type veth peer name kveth1
ip addr add 198.51.100.1/24 dev kveth0
ip addr add 198.51.100.2/24 dev kveth1
ip link set kveth0 up
ip link set kveth1 up
ip route add default via 198.51.100.2 dev kveth0 2>/dev/null || true
exec "$@"
