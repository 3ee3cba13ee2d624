#!/usr/bin/env bash
# Runs a command in a network namespace of its own with nothing but loopback: whatever the
# program tries to reach outside this machine fails at once.
set -euo pipefail
if [[ "${KESTRO_IN_LOOPBACK_NETNS:-}" != 1 ]]; then
  exec env KESTRO_IN_LOOPBACK_NETNS=1 unshare -n "$0" "$@"
fi
ip link set lo up
exec "$@"
