#!/usr/bin/env bash
# The files benchmark over both transports; the WebRTC one runs in a private network
# namespace (the ICE agent needs an interface it uses, and nothing leaves the machine).
#   bench/files/run.sh [MiB...]   (default: 50 200)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bench="${KESTRO_BINARY_DIR:-$root/build}/bench/files/files_bench"
"$bench" memory "$@"
"$root/core/session/tests/with-netns.sh" "$bench" webrtc "$@"
