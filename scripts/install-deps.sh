#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a state where Kestro builds and its tests run.
# Idempotent: installs only what is missing and stays quiet when everything is present.
set -euo pipefail

packages=(
  # toolchain
  build-essential clang-19 libclang-rt-19-dev lld-19 llvm-19 clang-format-19 cmake ninja-build pkg-config git
  # async runtime, WebSocket/HTTP, TLS
  libboost1.81-dev libssl-dev ca-certificates
  # JSON, formatting, crypto, compression, images, storage, HTTP client
  nlohmann-json3-dev libfmt-dev libsodium-dev libbz2-dev bzip2 libpng-dev libsqlite3-dev sqlite3
  # the signalling server's shared store for several nodes (PostgreSQL through libpq)
  libpq-dev
  # Unicode case mapping (folder listing order)
  libicu-dev
  libcurl4-openssl-dev libbrotli-dev
  # WebRTC
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice libnice-dev
  # H.264 software encoder (headers; the library itself is loaded at run time). Without
  # libopenh264-7 a host sends no video: no digests are published for the Linux build of
  # the codec's publisher, so it is never downloaded instead.
  libopenh264-dev libopenh264-7
  # X11 capture, cursor, input, clipboard
  libx11-dev libx11-xcb-dev libxcb1-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev
  xvfb x11-utils x11-xserver-utils xclip xdotool
  # the main job: a simple desktop on a virtual display, and a look at the host agent's socket
  x11-apps netcat-openbsd
  # desktop shell
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libsystemd-dev brotli dbus dbus-x11
  # open_folder without a file manager on D-Bus
  xdg-utils
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  chromium coturn iproute2 procps psmisc
  # the service: logind over sd-bus, sd_notify; its tests: a logind stand-in, unit checks,
  # update signatures, a test CA and X authority files
  libsystemd-dev systemd python3-dbusmock minisign openssl xauth
  # a loopback SMTP relay for the account server's mail tests
  python3-aiosmtpd
  fonts-dejavu-core
  # Chinese in the pages (the viewer's translation and remote file names)
  fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --main: only what the main job (scripts/run.sh) needs; the test-only servers and the
# page-test tools below are left out.
[[ "${1:-}" == "--main" ]] && exit 0

# Servers the tests start themselves on loopback: PostgreSQL for the server's shared store.
# Their packages' own clusters and services are not used.
test_packages=(postgresql-15)
missing=()
for p in "${test_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${#missing[@]} test packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js (with npm) may come from the distribution or be present already; add it only when absent.
if ! command -v npm >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Page tests and the end-to-end tests drive Debian's chromium through playwright-core
# (never a downloaded browser).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for dir in ui/tests tests/e2e; do
  if [[ -f "$here/$dir/package.json" && ! -d "$here/$dir/node_modules/playwright-core" ]]; then
    (cd "$here/$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  fi
done
