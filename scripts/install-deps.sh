#!/usr/bin/env bash
# Installs everything velmora needs to build and test, from Debian 12's archive.
# Idempotent and non-interactive (scripts/apt-install.sh). No package's service is started:
# the proxy tests start nginx, haproxy and lighttpd themselves, with configurations of their own.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libcli11-dev libfmt-dev
  googletest libgtest-dev libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist chromium
  g++-mingw-w64-x86-64-posix wine wine64 xvfb x11-utils
  clang libclang-rt-14-dev clang-format-14
  procps curl nginx valgrind haproxy lighttpd
  mmdebstrap systemd-container
)

exec "$(dirname "$0")/apt-install.sh" --no-service-start "${packages[@]}"
