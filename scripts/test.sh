#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings as errors) and runs every test;
# then runs the unit-test areas again under address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)"

# Areas whose tests are plain unit tests (no browser, no X server needed by all of them).
sanitized_areas='messages|engine|server|agent|files'
cmake --preset asan >/dev/null
# Build only the two programs and the test programs of those areas (each test is named
# after its program).
mapfile -t sanitized_tests < <(ctest --test-dir build-asan -N -L "$sanitized_areas" | sed -n 's/^ *Test *#[0-9]*: *//p')
cmake --build --preset asan --target kestro kestro-server "${sanitized_tests[@]}"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$(nproc)" -L "$sanitized_areas"
scripts/fuzz.sh
