#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a state where Kestro builds and its tests run.
# Idempotent: installs only what is missing and stays quiet when everything is present.
set -euo pipefail

# What the main job (scripts/run.sh) needs to build and run kestro and kestro-server.
main_packages=(
  # toolchain (lld links faster than GNU ld)
  build-essential clang-19 lld-19 cmake ninja-build pkg-config
  # async runtime, WebSocket/HTTP, TLS
  libboost1.81-dev libssl-dev ca-certificates
  # JSON, formatting, crypto, compression, images, storage, HTTP client
  nlohmann-json3-dev libfmt-dev libsodium-dev libbz2-dev libpng-dev libsqlite3-dev
  # the signalling server's store shared by several nodes (PostgreSQL through libpq)
  libpq-dev
  # the bus between signalling nodes (Redis through hiredis)
  libhiredis-dev
  # Unicode case mapping (folder listing order)
  libicu-dev
  libcurl4-openssl-dev libbrotli-dev
  # WebRTC
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice libnice-dev
  # H.264 software encoder (headers; the library itself is loaded at run time). Without
  # libopenh264-7 a host sends no video: no digests are published for the Linux build of
  # the codec's publisher, so it is never downloaded instead.
  libopenh264-dev libopenh264-7
  # X11 capture, cursor, input, clipboard
  libx11-dev libx11-xcb-dev libxcb1-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev
  # the main job: a virtual display with a simple desktop (xdpyinfo, xsetroot, a few clients),
  # a look at the host agent's socket (nc), the owner of a busy port (ss) or socket (fuser)
  xvfb x11-utils x11-xserver-utils x11-apps netcat-openbsd iproute2 psmisc procps
  # desktop shell (Qt Quick chooses the pages' renderer); the page assets are stored
  # Brotli-compressed (brotli at build time)
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-declarative-dev libsystemd-dev brotli dbus dbus-x11
  # open_folder without a file manager on D-Bus
  xdg-utils
  fonts-dejavu-core
  # Chinese in the pages (the viewer's translation and remote file names)
  fonts-noto-cjk
)

# What only the tests, the checks, the sanitizer and fuzz builds and the benchmarks need.
test_packages=(
  # formatting and layering checks, sanitizer and fuzz runtimes, symbols in their reports
  git clang-format-19 libclang-rt-19-dev llvm-19 python3
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  gstreamer1.0-tools bzip2 sqlite3
  chromium coturn xclip xdotool
  # the service's tests: a logind stand-in, unit checks, update signatures, a test CA and X
  # authority files
  systemd python3-dbusmock minisign openssl xauth
  # a loopback SMTP relay for the account server's mail tests
  python3-aiosmtpd
  # the server's PostgreSQL store: the tests run their own server in a temporary folder (the
  # package's own cluster and service are not used)
  postgresql-15
  # several signalling nodes: the tests start their own Redis and HAProxy in a temporary folder
  redis-server haproxy
)

# --main: only what the main job needs; otherwise everything, and the page-test tools below.
packages=("${main_packages[@]}")
[[ "${1:-}" == "--main" ]] || packages+=("${test_packages[@]}")

# One dpkg-query for all of them: what is installed, the rest is missing.
declare -A installed=()
while read -r name status; do
  [[ "$status" == "install ok installed" ]] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # dpkg's unsafe io skips a sync after every file it unpacks: the main job's packages on a bare
  # machine took 644 s instead of 1,069; a machine that loses power mid-install installs again.
  apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${missing[@]}" >/dev/null
fi

[[ "${1:-}" == "--main" ]] && exit 0

# Node.js (with npm) may come from the distribution or be present already; add it only when absent.
if ! command -v npm >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Page tests and the end-to-end tests drive Debian's chromium through playwright-core
# (never a downloaded browser).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Installed again whenever one of the tools a package.json lists is missing.
missing_tools() {
  node -e 'const p = require("./package.json"); const fs = require("fs");
    process.exit(Object.keys(p.devDependencies || {}).some((d) => !fs.existsSync("node_modules/" + d)) ? 0 : 1)'
}
for dir in ui/tests tests/e2e; do
  if [[ -f "$here/$dir/package.json" ]] && (cd "$here/$dir" && missing_tools); then
    (cd "$here/$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  fi
done
