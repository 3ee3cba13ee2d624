#!/usr/bin/env bash
# Every C++ test label under the address and undefined-behaviour sanitizers, and the
# threaded labels under the thread sanitizer (suppressions only inside GStreamer/GLib,
# scripts/tsan.supp). Each sanitizer build builds only the test programs of its labels.
# KESTRO_ASAN_LABELS narrows the first set (to run one label by hand).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

# Sanitizer reports with symbols; the leak checker's suppressions say why each is there.
export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1"

tests_of() {
  local dir="$1" labels="$2"
  ctest --test-dir "$dir" -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: *//p'
}
# The programs of those tests: a test named after no target runs another test's program.
targets_of() {
  local dir="$1" labels="$2"
  comm -12 <(tests_of "$dir" "$labels" | sort -u) <(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\): .*/\1/p' | sort -u)
}

# Every C++ label (the page tests and browser end-to-end tests are not C++).
cpp_labels="${KESTRO_ASAN_LABELS:-^(common|x11|messages|signalling|channels|rate|capture|clipboard|input|cursor|files|control|session|engine|agent|server)\$}"
cmake --preset asan >/dev/null
mapfile -t asan_tests < <(targets_of build-asan "$cpp_labels")
cmake --build --preset asan --target kestro kestro-server "${asan_tests[@]}"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -L "$cpp_labels"

threaded_labels='^(session|capture|input|clipboard|agent)$'
cmake --preset tsan >/dev/null
mapfile -t tsan_tests < <(targets_of build-tsan "$threaded_labels")
cmake --build --preset tsan --target kestro "${tsan_tests[@]}"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" -L "$threaded_labels"

