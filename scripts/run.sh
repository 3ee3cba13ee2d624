#!/usr/bin/env bash
# Installs what is missing, builds, and runs Kestro's main job on its embedded defaults:
# a local signalling server on 127.0.0.1 and a host agent for this machine's X display
# (a virtual display with a simple desktop when there is none). It prints the device ID,
# the one-time password and the address of the browser viewer. Ctrl+C stops everything.
#
# KESTRO_PORT (default 8080) and KESTRO_RUN_DIR (default build/run) move the server's port
# and the data folders.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --main
cmake --preset default >/dev/null
# Only the two programs this job runs (no tests, no page-test tools).
cmake --build --preset default --target kestro kestro-server

port="${KESTRO_PORT:-8080}"
run_dir="$(mkdir -p "${KESTRO_RUN_DIR:-build/run}" && cd "${KESTRO_RUN_DIR:-build/run}" && pwd)"
server_dir="$run_dir/server"  # the server's SQLite file
host_dir="$run_dir/host"      # host.json, host.log, the device identity
pipe_dir="$run_dir/pipe"      # the agent's socket; must be writable by this user only
mkdir -p "$server_dir" "$host_dir" "$pipe_dir"
chmod 0700 "$server_dir" "$host_dir"
chmod 0755 "$pipe_dir"

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command again and again (2 s apart, as the service does for the agent) until
# this script ends.
keep_running() {
  (
    child=
    trap '[[ -n $child ]] && kill "$child" 2>/dev/null; exit 0' TERM
    while :; do
      "$@" &
      child=$!
      wait "$child" || true
      sleep 2
    done
  ) &
  pids+=($!)
}

# ---- The X display ----
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  echo "kestro: sharing the X display $DISPLAY"
else
  display_file="$run_dir/display"
  : >"$display_file"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$display_file" 2>"$run_dir/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$display_file" ]] && break; sleep 0.1; done
  [[ -s "$display_file" ]] || { echo "kestro: Xvfb did not start (see $run_dir/xvfb.log)" >&2; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
  echo "kestro: no X display found; started a virtual one at $DISPLAY"
  # A simple desktop: a coloured background and a few small clients.
  xsetroot -solid '#35576b' || true
  for client in "xclock -geometry 220x220+60+60" "xeyes -geometry 200x130+340+60" \
                "xlogo -geometry 180x180+600+60" "xclock -digital -geometry 260x40+60+340"; do
    command -v "${client%% *}" >/dev/null && { $client >/dev/null 2>&1 & pids+=($!); }
  done
fi

# ---- The signalling server ----
if [[ ! -x build/kestro-server ]]; then
  echo "kestro: build/kestro-server is missing" >&2
  exit 1
fi
build/kestro-server --listen "127.0.0.1:$port" --data "$server_dir" >"$run_dir/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "kestro: the signalling server did not start (see $run_dir/server.log)" >&2
  exit 1
fi

# ---- The host agent ----
# Its configuration points at the local server; the rest keeps what is there.
server_url="ws://127.0.0.1:$port/ws"
if [[ -f "$host_dir/host.json" ]]; then
  sed -i "s|^  \"server\": .*|  \"server\": \"$server_url\",|" "$host_dir/host.json"
else
  (umask 077 && printf '%s' "{
  \"server\": \"$server_url\",
  \"fps\": 30,
  \"bitrate_kbps\": 8000,
  \"auto_accept\": true,
  \"unattended\": null,
  \"perms\": {
    \"input\": true,
    \"files\": true,
    \"clipboard\": true
  },
  \"account_token\": null,
  \"account_trust\": true
}" >"$host_dir/host.json")
fi
export KESTRO_PIPE_DIR="$pipe_dir"
keep_running build/kestro --host "$host_dir"

socket=
for _ in $(seq 100); do
  for f in "$pipe_dir"/KestroHost-*; do [[ -S "$f" ]] && socket="$f"; done
  [[ -n "$socket" ]] && break
  sleep 0.1
done
if [[ -z "$socket" ]]; then
  echo "kestro: the host agent did not start:" >&2
  tail -n 5 "$host_dir/host.log" >&2 || true
  exit 1
fi

# ---- What to tell the user ----
# Listens on the agent's socket like the desktop does and prints what a user needs.
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$2"; }
echo "kestro: waiting for the host to register with the local server..."
while :; do
  nc -U "$socket" 2>/dev/null || true
  sleep 1
done | while IFS= read -r line; do
  case "$line" in
    *'"type":"online"'*)
      id="$(field device_id "$line")"
      echo
      echo "  Device ID:  $id"
      echo "  Password:   $(field password "$line")"
      echo "  Viewer:     http://127.0.0.1:$port/connect?id=$id"
      echo
      echo "Open the viewer address in a browser and enter the password. Ctrl+C stops Kestro."
      ;;
    *'"type":"password"'*) echo "kestro: the one-time password is now $(field password "$line")" ;;
    *'"type":"offline"'*) echo "kestro: offline: $(field reason "$line")" ;;
    *'"type":"session_started"'*) echo "kestro: a session started" ;;
    *'"type":"session_ended"'*) echo "kestro: the session ended: $(field reason "$line")" ;;
  esac
done
