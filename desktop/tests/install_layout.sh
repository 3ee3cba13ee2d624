#!/usr/bin/env bash
# cmake --install into a fresh prefix: the programs in bin, the launcher where the menus look
# (with its Icon= and Exec=), and the icon of that name in every size of the hicolor theme.
set -euo pipefail
build="$1"
prefix="$(mktemp -d /tmp/kestro-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install layout: $*" >&2; exit 1; }
for program in kestro kestro-server; do
  [[ -x "$prefix/bin/$program" ]] || fail "bin/$program is missing"
done
launcher="$prefix/share/applications/kestro.desktop"
[[ -f "$launcher" ]] || fail "the launcher is missing"
grep -qx 'Type=Application' "$launcher" || fail "the launcher has no Type=Application"
grep -qx 'Exec=kestro' "$launcher" || fail "the launcher does not start kestro"
grep -qx 'Icon=kestro' "$launcher" || fail "the launcher names no icon"
for size in 16 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/kestro.png"
  [[ -f "$icon" ]] || fail "no ${size}x${size} icon"
  # The PNG header's width and height.
  dims="$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$icon")"
  [[ "$dims" == "${size}x${size}" ]] || fail "$icon is $dims, not ${size}x${size}"
done
"$prefix/bin/kestro" --help | grep -q 'settings.json' || fail "--help does not say where the settings are"
echo "install layout: ok"
