#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the formatting check, unit
# tests, the end-to-end suite against the real binary (browser included), and side by side with
# them and each other: the sanitizer builds, the Windows build with its tests under Wine and a
# short fuzzing run, a short soak run and the log flood (tests/soak), and the release packages,
# installed and removed, then the Debian package under systemd in a container; last the
# benchmarks once on tiny inputs. Ends with when each step started and how long it took.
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

# From here on most steps run side by side, in lanes (scripts/lib.sh). The builds start first,
# since on two cores they are what takes the time; the tests beside them mostly wait on
# velmora, on Wine or on the clock. Each lane's output follows, whole, when it ends; the report
# at the end gives each step's start and time, the wall time and the steps' sum.
failed=0
# Up to three builds run at once (a sanitizer tree, the Windows tree, the packages' trees):
# each gets a third of the processors, which also bounds the memory their compilers take.
build_jobs=$(( $(nproc) / 3 < 2 ? 2 : $(nproc) / 3 ))

lane "sanitizers" step "sanitizer builds (ASan+UBSan, TSan)" \
  env VELMORA_BUILD_JOBS="$build_jobs" scripts/test-sanitizers.sh

windows_then_fuzzing() {
  step "Windows build" env JOBS="$build_jobs" scripts/test-windows.sh --build-only || return 1
  local status=0
  step "Windows unit, end-to-end and Windows-only tests under Wine" scripts/test-windows.sh || status=1
  step "fuzz targets, a short run each" env VELMORA_BUILD_JOBS="$build_jobs" \
    scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-20}" || status=1
  return $status
}
lane "Windows, then fuzzing" windows_then_fuzzing

step "unit tests" ctest --test-dir build --output-on-failure -j "$(nproc)" || failed=1

# The tests mostly wait on velmora's own timers, so more workers than processors pay: on two
# cores the suite takes about a minute in eight workers, five in one.
step "end-to-end tests" env VELMORA_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -n "${VELMORA_E2E_WORKERS:-8}" tests/e2e || failed=1

# The two soak runs at once, and the log flood beside them.
lane "soak" step "short soak runs (fault rounds, one simulated day) and log flood" \
  env VELMORA_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 2 tests/soak

# Beside the Wine suites: the packages with builds and checks of their own, then the container
# test, which boots the Debian package that they made.
packages_then_container() {
  step "release packages: the Windows zip and the Debian package, built, installed and removed" \
    env JOBS="$build_jobs" scripts/test-packages.sh || return 1
  step "the Debian package under a real systemd, in a booted Debian 12 container" scripts/test-container.sh --use-dist
}
lane "packages, then the container" packages_then_container

await_lanes || failed=1

# Last: it reconfigures the native tree, which the soak runs above use.
step "benchmarks, once on tiny inputs" scripts/bench.sh --smoke --build-dir build || failed=1

trap - EXIT
report_steps
note_missing_conformance_data
if ((failed)); then
  heading "some tests FAILED (see the steps marked failed above)"
  exit 1
fi
heading "all tests passed"
