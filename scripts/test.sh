#!/usr/bin/env bash
# Installs what is missing, checks the layering and the formatting, builds everything
# (warnings as errors) and runs every test; then runs every C++ test label again under the
# address and undefined-behaviour sanitizers, and the threaded labels under the thread
# sanitizer. Each sanitizer build builds only the test programs of its labels (and the
# programs they start).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/install-deps.sh

# One way between folders.
python3 scripts/check-layers.py
# Formatting of every tracked C++ file.
git ls-files '*.cpp' '*.hpp' '*.c' '*.h' | xargs clang-format-19 --dry-run --Werror

cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

# The test programs of some labels: each CTest test is named after its program.
tests_of() {
  local dir="$1" labels="$2"
  ctest --test-dir "$dir" -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: *//p'
}

# The C++ labels proven clean under the address and undefined-behaviour sanitizers run
# again under them here; scripts/sanitize.sh runs every C++ label under them and the
# threaded labels under the thread sanitizer.
# (Not here: the real WebRTC session's wiring, whose GStreamer allocations the leak
# checker reports, and the server's resident-memory test, which the sanitizer's
# quarantine skews.)
asan_labels='^(common|x11|messages|engine|server|agent|files)$'
asan_skip='^(session_wiring_tests|server_limits_tests)$'
cmake --preset asan >/dev/null
mapfile -t asan_tests < <(tests_of build-asan "$asan_labels" | grep -Ev "$asan_skip")
cmake --build --preset asan --target kestro kestro-server "${asan_tests[@]}"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -L "$asan_labels" -E "$asan_skip"

# Every reader of what another party sends, fuzzed briefly.
scripts/fuzz.sh
