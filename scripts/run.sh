#!/usr/bin/env bash
# Installs what is missing, builds, and runs Kestro's main job on its embedded defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/kestro "$@"
