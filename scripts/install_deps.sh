#!/usr/bin/env bash
# Installs the Debian packages the station, its tests and benchmarks need,
# and the npm packages of the OpenAPI checks.
# Safe to run again: packages already present are skipped, and the package
# index is refreshed at most once per run, only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ccache ninja-build
  clang libclang-rt-14-dev
  libboost1.81-dev
  nlohmann-json3-dev
  libyaml-cpp-dev
  libsqlite3-dev sqlite3
  # The central store: libpq for the station's shipper; the server, its
  # psql and openssl (a self-signed certificate) for the tests that start
  # one of their own.
  libpq-dev postgresql openssl
  libserialport-dev libssl-dev
  libopencv-dev
  libopenni2-dev
  qt6-base-dev libglib2.0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth util-linux mount
  xdotool trayer imagemagick x11-utils openbox wmctrl libxcb1-dev
  # The window's Chinese tooltips and the tray tooltip's coloured status mark:
  # no font of a fresh Debian has those glyphs, and Qt would draw boxes.
  fonts-noto-cjk fonts-noto-color-emoji
  # ss names the program holding port 8080 when the run script finds the
  # station's API port taken; script(1) gives the run script's test a terminal.
  iproute2 bsdutils
  # chromedriver drives the headless Chromium that tests the station page.
  curl ffmpeg chromium chromium-driver
  # promtool checks the station's /metrics answer.
  prometheus
  wrk
  # The OpenAPI document's checks (tests/openapi) run on Node.js.
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Some Node.js builds bring npm along; Debian's own is a package of its own.
if ! command -v npm >/dev/null; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install_deps: all packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

  echo "install_deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The npm packages of the OpenAPI checks, exactly as package-lock.json names
# them. "npm ci" starts from an empty node_modules, so it runs only when the
# lock file changed since the last install (a copy of it is kept there).
OPENAPI_TESTS="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/openapi" && pwd)"
if ! cmp -s "$OPENAPI_TESTS/package-lock.json" "$OPENAPI_TESTS/node_modules/.installed-lock.json"; then
  echo "install_deps: npm ci in $OPENAPI_TESTS"
  (cd "$OPENAPI_TESTS" && npm ci --no-audit --no-fund)
  cp "$OPENAPI_TESTS/package-lock.json" "$OPENAPI_TESTS/node_modules/.installed-lock.json"
else
  echo "install_deps: npm packages of tests/openapi present"
fi
