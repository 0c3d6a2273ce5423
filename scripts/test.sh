#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the formatting check, unit
# tests, the end-to-end suite against the real binary (browser included), a short soak run and
# the log flood (tests/soak), the sanitizer builds, a short fuzzing run, the benchmarks once on
# tiny inputs, the Windows build with its tests under Wine, and the release packages, installed
# and removed. Ends with the time each step took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
source "$root/scripts/lib.sh" test.sh
trap report_steps EXIT

step "dependencies" scripts/install-deps.sh

# First, as it needs no build: a formatting slip fails in seconds, not after the whole run.
step "formatting" scripts/check-format.sh

step "native build" scripts/build.sh build Debug

# The Hjson and JSON conformance suites read the shared test data beside the checkout. Without it
# ctest reports their entries Skipped among dozens of passes; this says it where it is seen.
note_missing_conformance_data() {
  local data
  data=$(sed -n 's/^VELMORA_TESTDATA_DIR:PATH=//p' build/CMakeCache.txt)
  [[ -d $data ]] || heading "NOTE: no conformance data at $data: the Hjson and JSON conformance suites are skipped"
}
note_missing_conformance_data

step "unit tests" ctest --test-dir build --output-on-failure -j "$(nproc)"

# The tests mostly wait on velmora's own timers, so more workers than processors pay: on two
# cores the suite takes about a minute in eight workers, five in one.
step "end-to-end tests" env VELMORA_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -n "${VELMORA_E2E_WORKERS:-8}" tests/e2e

step "short soak runs (fault rounds, one simulated day) and log flood" env VELMORA_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q \
  -p no:cacheprovider tests/soak

step "Windows build; unit, end-to-end and Windows-only tests under Wine" scripts/test-windows.sh

step "release packages: the Windows zip and the Debian package, built, installed and removed" \
  scripts/test-packages.sh
step "the Debian package under a real systemd, in a booted Debian 12 container" scripts/test-container.sh --use-dist

step "sanitizer builds (ASan+UBSan, TSan)" scripts/test-sanitizers.sh

step "fuzz targets, a short run each" scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-20}"

step "benchmarks, once on tiny inputs" scripts/bench.sh --smoke --build-dir build

trap - EXIT
report_steps
note_missing_conformance_data
heading "all tests passed"
