#!/usr/bin/env bash
# The GUI thread's longest stall while the main window animates and its page saves and reads
# files through the page API: bench/desktop/run.sh [rounds] (default 3), after
# `cmake --build build --target kestro`. On an Xvfb and a session bus of its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export KESTRO_SOURCE_DIR="$root" KESTRO_BINARY_DIR="${KESTRO_BINARY_DIR:-$root/build}"
exec "$root/tests/tools/with-xvfb.sh" dbus-run-session -- node --experimental-websocket \
  "$root/bench/desktop/gui_stall.mjs" "${1:-3}"
