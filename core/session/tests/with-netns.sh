#!/usr/bin/env bash
# Runs a command in a private network namespace with two addresses on a veth pair, so
# peer-to-peer tests gather real host candidates while nothing can leave the machine.
# (The ICE agent skips loopback and interfaces named veth*, hence the names.)
set -euo pipefail
if [[ "${KESTRO_IN_NETNS:-}" != 1 ]]; then
  exec unshare -n env KESTRO_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link add kt0 type veth peer name kt1
ip addr add 10.77.0.1/24 dev kt0
ip addr add 10.77.0.2/24 dev kt1
ip link set kt0 up
ip link set kt1 up
ip route add default via 10.77.0.2 dev kt0
exec "$@"
