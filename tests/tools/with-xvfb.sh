#!/usr/bin/env bash
# Runs a command under its own Xvfb (with -noreset so monitor layouts survive clients leaving,
# and without key autorepeat).
# Extra Xvfb screen geometry can be given with KESTRO_XVFB_SCREEN (default 1920x1080x24).
# Xvfb picks a free display number itself (-displayfd), so tests started in parallel never
# end up on each other's server.
set -euo pipefail
screen="${KESTRO_XVFB_SCREEN:-1920x1080x24}"
fifo="$(mktemp -u /tmp/kestro-xvfb.XXXXXX)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 "$screen" -noreset -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null || true; rm -f "$fifo"' EXIT
n=""
read -r -t 60 n <"$fifo" || true
if [[ -z "$n" ]]; then
  echo "with-xvfb: Xvfb did not start" >&2
  exit 1
fi
# No key autorepeat: a press whose release a loaded machine delays must not type twice.
DISPLAY=":$n" xset r off
DISPLAY=":$n" "$@"
