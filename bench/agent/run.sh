#!/usr/bin/env bash
# The agent's memory over many browser sessions: bench/agent/run.sh [sessions] (default 100),
# after `cmake --build build --target kestro kestro-server x_recorder`. In a private network
# namespace, as the e2e tests run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export KESTRO_SOURCE_DIR="$root" KESTRO_BINARY_DIR="${KESTRO_BINARY_DIR:-$root/build}"
exec "$root/core/session/tests/with-netns.sh" node "$root/bench/agent/sessions.mjs" "${1:-100}"
