#!/usr/bin/env bash
# Installs what is missing, checks the layering and the formatting, builds everything
# (warnings as errors) and runs every test; then runs every C++ test label again under the
# address and undefined-behaviour sanitizers, and the threaded labels under the thread
# sanitizer. Each sanitizer build builds only the test programs of its labels (and the
# programs they start).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# The tests run the programs with homes of their own, so each would scan every GStreamer plugin
# into a registry of its own at its first session (seconds each, far more on a loaded machine):
# they share one.
export GST_REGISTRY="${GST_REGISTRY:-$PWD/build/gstreamer-registry.bin}"

scripts/install-deps.sh

# One way between folders.
python3 scripts/check-layers.py
# Formatting of every tracked C++ file.
git ls-files '*.cpp' '*.hpp' '*.c' '*.h' | xargs clang-format-19 --dry-run --Werror

cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

# Every C++ label again under the address and undefined-behaviour sanitizers, and the threaded
# labels under the thread sanitizer.
scripts/sanitize.sh

# Every reader of what another party sends, fuzzed briefly.
scripts/fuzz.sh
