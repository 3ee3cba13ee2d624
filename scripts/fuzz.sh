#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each for a short fixed time,
# several at once, from the seed corpus in fuzz/corpus/<target>/. New inputs go to a
# scratch folder; the seed corpus is only read. A finding is kept as
# build-fuzz/findings/<target>/crash-*, and the script fails.
#
#   scripts/fuzz.sh            every target for 20 s (CI)
#   scripts/fuzz.sh --long N   every target for N seconds
#   scripts/fuzz.sh [--long N] TARGET...   only these targets
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
if [[ ${1:-} == --long ]]; then
  seconds=${2:?--long needs a number of seconds}
  shift 2
fi

cmake --preset fuzz ${KESTRO_FUZZ_CMAKE_ARGS:-} >/dev/null
cmake --build build-fuzz --target fuzz_all

if (($# > 0)); then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz/corpus && ls -1)
fi
# Each target uses one core; leave half the machine to its other work, but run two at once
# even on two cores (the fuzz run is CI's last step, and its time is fixed per target).
parallel=$(($(nproc) / 2))
((parallel < 2)) && parallel=2

findings=build-fuzz/findings
rm -rf "$findings"
mkdir -p "$findings"

run_one() {
  local target=$1 seconds=$2 findings=$3
  local scratch
  scratch=$(mktemp -d)
  mkdir -p "$findings/$target"
  if build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$findings/$target/" "$scratch" "fuzz/corpus/$target" \
    >"$findings/$target.log" 2>&1; then
    echo "$target: $(sed -n 's/^stat::number_of_executed_units: *//p' "$findings/$target.log") executions, ok"
    rm -rf "$scratch"
  else
    echo "$target: FAILED (log: $findings/$target.log)"
    tail -n 40 "$findings/$target.log"
    rm -rf "$scratch"
    return 1
  fi
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$findings"
