#!/usr/bin/env bash
# The encoder on 1920x1080 motion: bench/capture/motion.sh [frames] (after a build with tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
exec "$root/build/bench/capture/encoder_motion_bench" "${1:-240}"
