#!/usr/bin/env bash
# The encoder path on 1920x1080 content (after a build with tests):
#   bench/capture/motion.sh [seconds] [kbps] [fps...]
# The settings to compare are chosen by environment variables: see encoder_motion_bench.cpp.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
exec "$root/build/bench/capture/encoder_motion_bench" "$@"
