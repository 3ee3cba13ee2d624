#!/usr/bin/env bash
# The end-to-end video benchmarks (after a build of kestro, kestro-server and scene_client):
#   bench/video/run.sh latency [seconds]   flip to screen at 30 and 60 fps, 1280x720
#   bench/video/run.sh motion [seconds] [fps...]   scroll, pan, drag, diagonal and noise at 1920x1080
# (BENCH_SCENES chooses among them)
# One JSON line per run. BENCH_BITRATE (kbit/s, default 4000) sets the host's bitrate.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
kind="${1:-latency}"
seconds="${2:-20}"
shift $(( $# > 2 ? 2 : $# ))
rates=("$@")
[[ ${#rates[@]} -gt 0 ]] || rates=(30 60)
for fps in "${rates[@]}"; do
  if [[ "$kind" == latency ]]; then
    "$root/core/session/tests/with-netns.sh" node "$root/bench/video/video.mjs" latency "$fps" "$seconds"
  else
    for scene in ${BENCH_SCENES:-scroll pan drag diagonal noise}; do
      "$root/core/session/tests/with-netns.sh" node "$root/bench/video/video.mjs" motion "$fps" "$seconds" "$scene"
    done
  fi
done
