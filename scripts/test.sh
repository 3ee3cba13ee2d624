#!/usr/bin/env bash
# Installs what is missing, checks the layering and the formatting, builds everything
# (warnings as errors) and runs every test; then runs every C++ test label again under the
# address and undefined-behaviour sanitizers, and the threaded labels under the thread
# sanitizer. Each sanitizer build builds only the test programs of its labels (and the
# programs they start).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

# Sanitizer reports with symbols; the leak checker's suppressions say why each is there.
export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1"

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
# The programs of those tests: a test named after no target runs another test's program.
targets_of() {
  local dir="$1" labels="$2"
  comm -12 <(tests_of "$dir" "$labels" | sort -u) <(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\): .*/\1/p' | sort -u)
}

# Every C++ label again under the address and undefined-behaviour sanitizers, and the threaded
# labels under the thread sanitizer. Not here (scripts/sanitize.sh runs it): the input label,
# whose long-text test reads keysyms after the typing has moved on when the sanitizer slows the
# recording client.
asan_labels='^(common|x11|messages|rate|capture|clipboard|cursor|files|control|session|engine|agent|server)$'
cmake --preset asan >/dev/null
mapfile -t asan_tests < <(targets_of build-asan "$asan_labels")
cmake --build --preset asan --target kestro kestro-server "${asan_tests[@]}"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -L "$asan_labels"

threaded_labels='^(session|capture|input|clipboard|agent)$'
cmake --preset tsan >/dev/null
mapfile -t tsan_tests < <(targets_of build-tsan "$threaded_labels")
cmake --build --preset tsan --target kestro "${tsan_tests[@]}"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" -L "$threaded_labels"

# Every reader of what another party sends, fuzzed briefly.
scripts/fuzz.sh
