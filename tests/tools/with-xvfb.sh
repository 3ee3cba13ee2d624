#!/usr/bin/env bash
# Runs a command under its own Xvfb (with -noreset so monitor layouts survive clients leaving).
# Extra Xvfb screen geometry can be given with KESTRO_XVFB_SCREEN (default 1920x1080x24).
set -euo pipefail
screen="${KESTRO_XVFB_SCREEN:-1920x1080x24}"
for n in $(seq 50 250); do
  if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
    Xvfb ":$n" -screen 0 "$screen" -noreset -nolisten tcp >/dev/null 2>&1 &
    xpid=$!
    for _ in $(seq 100); do
      [[ -e /tmp/.X11-unix/X$n ]] && break
      kill -0 "$xpid" 2>/dev/null || break
      sleep 0.05
    done
    if [[ -e /tmp/.X11-unix/X$n ]]; then
      trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null || true' EXIT
      DISPLAY=":$n" "$@"
      exit $?
    fi
    kill "$xpid" 2>/dev/null || true
  fi
done
echo "with-xvfb: no free display" >&2
exit 1
