#!/usr/bin/env bash
# The session benchmark: bench/session/run.sh [seconds] (after a ci build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
exec "$root/core/session/tests/with-netns.sh" node "$root/bench/session/bench.mjs" \
  "$root/build/tests/e2e/session_host" "${1:-20}"
