#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit tests, the
# end-to-end suite against the real binary, and the Windows build under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

step() { printf '\n=== %s\n' "$*"; }

step "dependencies"
scripts/install-deps.sh

step "native build"
scripts/build.sh build Debug

step "unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

step "end-to-end tests"
VELMORA_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e

if [ -x scripts/test-windows.sh ]; then
  step "Windows build under Wine"
  scripts/test-windows.sh
fi

step "all tests passed"
