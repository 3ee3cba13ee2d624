#!/usr/bin/env bash
# scripts/run.sh with the built binaries: a stale agent socket of an earlier run, a second
# run while one runs, a port that another program holds, and SIGTERM. Every wait is for a
# condition, with a generous limit for a loaded machine.
set -euo pipefail
src="${KESTRO_SOURCE_DIR:?}"
bin="${KESTRO_BINARY_DIR:?}"
work="$(mktemp -d /tmp/kestro-run-test.XXXXXX)"
children=()
cleanup() {
  for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # description, then a command that must succeed
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
free_port() { python3 "$src/tests/tools/free_port.py"; }
# Waits until the file holds the text (fixed string), at most $3 seconds.
wait_for_text() {
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for \"$2\" in $1:"
  cat "$1" || true
  return 1
}
# Waits until the process has ended, at most $2 seconds.
wait_gone() {
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
run_sh() {  # run dir, port: run.sh as a user starts it, without a display (in place of a subshell)
  exec env -u DISPLAY KESTRO_SKIP_BUILD=1 KESTRO_BUILD_DIR="$bin" KESTRO_RUN_DIR="$1" KESTRO_PORT="$2" \
    "$src/scripts/run.sh"
}

# ---- A stale socket of an earlier run ----
first="$work/first"
mkdir -p "$first/pipe"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$first/pipe/KestroHost-earlier"
: >"$first/pipe/KestroHost-earlier.lock"
port="$(free_port)"
run_sh "$first" "$port" >"$work/first.out" 2>&1 &
first_pid=$!
children+=("$first_pid")
check "a run with a stale socket registers and prints the device ID" wait_for_text "$work/first.out" "Device ID:" 120
check "the stale socket is named and removed" grep -qF "removed the stale socket $first/pipe/KestroHost-earlier" \
  "$work/first.out"
check "the stale socket is gone" test ! -e "$first/pipe/KestroHost-earlier"

# ---- A second run while one runs ----
set +e
second_out="$(run_sh "$first" "$(free_port)" 2>&1)"
second_status=$?
set -e
check "a second run is refused" test "$second_status" = 1
check "the second run names the running one" test "$second_out" = "Kestro is already running (pid $first_pid)"
check "the first run still runs" kill -0 "$first_pid"

# ---- A busy port ----
busy_port="$(free_port)"
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("listening", flush=True); time.sleep(600)' \
  "$busy_port" >"$work/listener.out" &
listener_pid=$!
children+=("$listener_pid")
check "the other program listens" wait_for_text "$work/listener.out" "listening" 30
set +e
busy_out="$(run_sh "$work/busy" "$busy_port" 2>&1)"
busy_status=$?
set -e
check "a busy port stops the run" test "$busy_status" = 1
check "the busy port and its owner are named" grep -qF \
  "kestro: port $busy_port is already in use by python3 (pid $listener_pid); stop that program or choose another port with KESTRO_PORT" \
  <<<"$busy_out"
check "nothing of the refused run is left" test -z "$(ps -eo args= | grep -F -- "$work/busy" | grep -v grep || true)"

# ---- SIGTERM ----
display=":$(tr -d '[:space:]' <"$first/display")"
kill -TERM "$first_pid"
check "SIGTERM ends the run" wait_gone "$first_pid" 60
left_over() { test -z "$(ps -eo args= | grep -F -- "$first" | grep -v grep || true)"; }
check "no server, agent or reader of the run is left" left_over
check "its virtual display is gone" bash -c "! xdpyinfo -display '$display' >/dev/null 2>&1"
check "the run said it stops" grep -qF "kestro: stopping" "$work/first.out"

# ---- And after all that, a new run starts cleanly in the same folder ----
run_sh "$first" "$(free_port)" >"$work/again.out" 2>&1 &
again_pid=$!
children+=("$again_pid")
check "a later run in the same folder registers" wait_for_text "$work/again.out" "Device ID:" 120
kill -TERM "$again_pid"
check "the later run ends on SIGTERM" wait_gone "$again_pid" 60

if ((failures)); then
  echo "$failures check(s) failed; output of the first run:"
  cat "$work/first.out"
  exit 1
fi
