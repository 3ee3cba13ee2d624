#!/usr/bin/env bash
# Installs what is missing, builds, and runs Kestro's main job on its embedded defaults:
# a local signalling server on 127.0.0.1 and a host agent for this machine's X display
# (a virtual display with a simple desktop when there is none). It prints the device ID,
# the one-time password and the address of the browser viewer. Ctrl+C stops everything.
#
# KESTRO_PORT (default 8080) and KESTRO_RUN_DIR (default build/run) move the server's port
# and the data folders. With --desktop it also starts the desktop program (main window and
# tray) on the same display, joined to that host agent: one ID for the computer.
#
# One run at a time per KESTRO_RUN_DIR: a second run.sh is refused while one runs.
# KESTRO_SKIP_BUILD=1 skips installing and building (the binaries must be in
# KESTRO_BUILD_DIR, default build).
set -euo pipefail
with_desktop=false
[[ "${1:-}" == "--desktop" ]] && with_desktop=true
cd "$(dirname "$0")/.."

port="${KESTRO_PORT:-8080}"
build_dir="${KESTRO_BUILD_DIR:-build}"
run_dir="$(mkdir -p "${KESTRO_RUN_DIR:-build/run}" && cd "${KESTRO_RUN_DIR:-build/run}" && pwd)"

# The lock is held on descriptor 9 for as long as this script runs; children don't inherit it.
lock_file="$run_dir/run.lock"
exec 9<>"$lock_file"
if ! flock -n 9; then
  echo "Kestro is already running (pid $(tr -dc '0-9' <"$lock_file" || true))" >&2
  exit 1
fi
echo "$$" >"$lock_file"

if [[ "${KESTRO_SKIP_BUILD:-}" != 1 ]]; then
  # Only what the two programs need: no test tools, and no tests or benchmarks built.
  scripts/install-deps.sh --main
  cmake --preset main >/dev/null
  cmake --build --preset main
fi

server_dir="$run_dir/server"  # the server's SQLite file
host_dir="$run_dir/host"      # host.json, host.log, the device identity
pipe_dir="$run_dir/pipe"      # the agent's socket; must be writable by this user only
mkdir -p "$server_dir" "$host_dir" "$pipe_dir"
chmod 0700 "$server_dir" "$host_dir"
chmod 0755 "$pipe_dir"

pids=()
cleanup() {
  trap - EXIT INT TERM
  ((${#pids[@]})) || return 0
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
}
trap cleanup EXIT
# The script spends its life in "wait", which a signal interrupts, so these run at once.
trap 'echo "kestro: stopping"; exit 130' INT
trap 'echo "kestro: stopping"; exit 143' TERM

# Runs a command again and again (2 s apart, as the service does for the agent) until
# this script ends.
keep_running() {
  (
    child=
    trap '[[ -n $child ]] && kill "$child" 2>/dev/null; exit 0' TERM
    while :; do
      "$@" 9>&- &
      child=$!
      wait "$child" || true
      sleep 2
    done
  ) 9>&- &
  pids+=($!)
}

# ---- What the run needs: its programs and a free port ----
if [[ ! -x "$build_dir/kestro-server" || ! -x "$build_dir/kestro" ]]; then
  echo "kestro: $build_dir/kestro-server or $build_dir/kestro is missing" >&2
  exit 1
fi
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if port_answers; then
  owner="$(ss -Hltnp "sport = :$port" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -n 1 |
    sed 's/users:(("\([^"]*\)",pid=\([0-9]*\)/ by \1 (pid \2)/' || true)"
  echo "kestro: port $port is already in use${owner}; stop that program or choose another port with KESTRO_PORT" >&2
  exit 1
fi

# ---- The X display ----
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  echo "kestro: sharing the X display $DISPLAY"
else
  display_file="$run_dir/display"
  : >"$display_file"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$display_file" 2>"$run_dir/xvfb.log" 9>&- &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$display_file" ]] && break; sleep 0.1; done
  [[ -s "$display_file" ]] || { echo "kestro: Xvfb did not start (see $run_dir/xvfb.log)" >&2; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
  echo "kestro: no X display found; started a virtual one at $DISPLAY"
  # A simple desktop: a coloured background and a few small clients.
  xsetroot -solid '#35576b' || true
  for client in "xclock -geometry 220x220+60+60" "xeyes -geometry 200x130+340+60" \
                "xlogo -geometry 180x180+600+60" "xclock -digital -geometry 260x40+60+340"; do
    command -v "${client%% *}" >/dev/null && { $client >/dev/null 2>&1 9>&- & pids+=($!); }
  done
fi

# ---- The signalling server ----
"$build_dir/kestro-server" --listen "127.0.0.1:$port" --data "$server_dir" >"$run_dir/server.log" 2>&1 9>&- &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 100); do
  port_answers && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$server_pid" 2>/dev/null || ! port_answers; then
  echo "kestro: the signalling server did not start on port $port:" >&2
  tail -n 5 "$run_dir/server.log" >&2 || true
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
# Sockets left by agents of earlier runs: the agent holds the .lock beside its socket
# while it lives, so a socket whose lock is free is stale and would never answer.
for f in "$pipe_dir"/KestroHost-*; do
  [[ -S "$f" ]] || continue
  if [[ -e "$f.lock" ]] && ! flock -n "$f.lock" true; then
    echo "kestro: a host agent of an earlier run still serves $f (pid $(fuser "$f.lock" 2>/dev/null | tr -s ' ' | sed 's/^ //' || true)); stop it first" >&2
    exit 1
  fi
  rm -f "$f"
  echo "kestro: removed the stale socket $f of an earlier run"
done
export KESTRO_PIPE_DIR="$pipe_dir"
keep_running "$build_dir/kestro" --host "$host_dir"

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

# ---- The desktop program ----
# Started once the terminal has shown the ID: the agent writes its events to the client that
# connected last, so from then on the desktop, not the terminal, hears them.
start_desktop() {
if $with_desktop; then
  desktop_dir="$run_dir/desktop"
  mkdir -p "$desktop_dir" && chmod 0700 "$desktop_dir"
  if [[ -f "$desktop_dir/settings.json" ]]; then
    sed -i "s|^  \"server\": .*|  \"server\": \"$server_url\",|" "$desktop_dir/settings.json"
  else
    (umask 077 && printf '%s' "{
  \"server\": \"$server_url\",
  \"fps\": 30,
  \"bitrate_kbps\": 8000,
  \"unattended\": null,
  \"auto_accept\": true,
  \"theme\": \"system\",
  \"perms\": {
    \"input\": true,
    \"files\": true,
    \"clipboard\": true
  },
  \"host_bar\": false,
  \"account\": null,
  \"account_link\": true,
  \"account_trust\": true,
  \"language\": \"system\",
  \"admin_mode\": false
}" >"$desktop_dir/settings.json")
  fi
  # Chromium refuses its sandbox to root; a normal user keeps it.
  [[ $EUID -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
  # No engine of its own: it joins the agent above (one computer, one ID).
  KESTRO_DATA_DIR="$desktop_dir" KESTRO_JOIN_AGENT=1 "$build_dir/kestro" >"$run_dir/desktop.log" 2>&1 9>&- &
  desktop_pid=$!
  pids+=("$desktop_pid")
  echo "kestro: the desktop program runs on $DISPLAY with this host's ID (its log: $desktop_dir/kestro.log)"
  echo "kestro: its window shows the password and the requests from now on; quitting it stops Kestro."
fi
}

# ---- What to tell the user ----
# Listens on the agent's socket like the desktop does and prints what a user needs.
events="$run_dir/events"
rm -f "$events"
mkfifo -m 0600 "$events"
(
  reader=
  trap '[[ -n $reader ]] && kill "$reader" 2>/dev/null; exit 0' TERM
  while :; do
    nc -U "$socket" 2>/dev/null &
    reader=$!
    wait "$reader" || true
    sleep 1
  done
) >"$events" 9>&- &
reader_pid=$!
pids+=("$reader_pid")

field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\\1/p" <<<"$2"; }
report() {
  while IFS= read -r line; do
    case "$line" in
      *'"type":"online"'*)
        id="$(field device_id "$line")"
        echo
        echo "  Device ID:  $id"
        echo "  Password:   $(field password "$line")"
        echo "  Viewer:     http://127.0.0.1:$port/connect?id=$id"
        echo
        echo "Open the viewer address in a browser and enter the password. Ctrl+C stops Kestro."
        if $with_desktop; then
          # The terminal stops listening first: the desktop is to be the agent's client.
          kill "$reader_pid" 2>/dev/null || true
          wait "$reader_pid" 2>/dev/null || true
          start_desktop
          return 0
        fi
        ;;
      *'"type":"password"'*) echo "kestro: the one-time password is now $(field password "$line")" ;;
      *'"type":"offline"'*) echo "kestro: offline: $(field reason "$line")" ;;
      *'"type":"session_started"'*) echo "kestro: a session started" ;;
      *'"type":"session_ended"'*) echo "kestro: the session ended: $(field reason "$line")" ;;
    esac
  done <"$events"
}
echo "kestro: waiting for the host to register with the local server..."
if $with_desktop; then
  # In this shell, so that the desktop it starts is one of ours; then the listener goes.
  report 9>&-
  [[ -n "${desktop_pid:-}" ]] || exit 1
  wait "$desktop_pid" || true
  echo "kestro: the desktop program ended"
  exit 0
fi
report 9>&- &
report_pid=$!
pids+=("$report_pid")
wait "$report_pid"
