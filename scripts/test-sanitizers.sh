#!/usr/bin/env bash
# Sanitizer builds (gcc, Debug): ASan+UBSan in build-asan, TSan in build-tsan. Runs every unit
# test and the whole end-to-end suite against the ASan build; against the TSan build the unit
# tests of the layers that start threads (platform, log, io, app: the core's tests run in one
# thread, where TSan has nothing to see) and the end-to-end tests that reach the snapshot from
# every task at once; then the log flood against both. Fails on a failing test and on any sanitizer report, including one from a
# process that a test started and never checked (a sender run, a velmora killed at the end of a
# test): every report is written to a file of its own, and any such file fails the step, but
# for LeakSanitizer's note about a thread that was ending (is_sanitizer_noise below).
# Each tree is built only for what runs against it. Environment: VELMORA_ASAN_BUILD_DIR,
# VELMORA_TSAN_BUILD_DIR (defaults build-asan, build-tsan), VELMORA_SANITIZERS ("asan tsan", or
# one of them), VELMORA_E2E_JOBS (pytest-xdist workers for the end-to-end tests, default 6),
# JOBS (unit tests run side by side, default: processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
asan_dir=${VELMORA_ASAN_BUILD_DIR:-$root/build-asan}
tsan_dir=${VELMORA_TSAN_BUILD_DIR:-$root/build-tsan}
read -r -a wanted <<<"${VELMORA_SANITIZERS:-asan tsan}"
jobs=${JOBS:-$(nproc)}
e2e_jobs=${VELMORA_E2E_JOBS:-6}

source "$root/scripts/lib.sh" test-sanitizers.sh
source "$root/scripts/sanitizer-noise.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-sanitizers.XXXXXX")
trap 'report_steps; rm -rf "$work"' EXIT
reports=$work/reports
mkdir -p "$reports" "$work/seen"
failed=0

# Prints the reports that have appeared since the last call; fails when there were any.
check_reports() {
  local found=0 report
  for report in "$reports"/*; do
    [[ -e $report ]] || continue
    if is_sanitizer_noise "$report"; then
      echo "--- sanitizer note, not a finding ($(basename "$report")): $(head -n 1 "$report")"
    else
      found=1
      echo "--- sanitizer report $(basename "$report") ---"
      cat "$report"
    fi
    mv "$report" "$work/seen/"
  done 2>/dev/null
  return $found
}

# checked COMMAND...: the command, failing also on a sanitizer report from it or from any
# process it started.
checked() {
  local status=0
  "$@" || status=1
  if ! check_reports; then
    echo "sanitizer reports after: $*" >&2
    status=1
  fi
  return $status
}

# Runs end-to-end tests against a build in pytest-xdist workers, which take the tests one by
# one as they get free: the tests spend most of their time waiting for velmora, so they
# overlap well even on two cores.
run_e2e() {  # run_e2e <build-dir> <workers> <file or directory>...
  local dir=$1 workers=$2
  shift 2
  VELMORA_BUILD_DIR="$dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$workers" "$@"
}

# The unit tests of the layers that start threads, for TSan: a ctest label and the executables.
tsan_layers="platform|log|io|app"
tsan_unit_targets() {
  sed -En "s/^velmora_unit_test\(($tsan_layers) ([a-z0-9_]+).*/--target\ntest_\2/p" tests/unit/CMakeLists.txt
}

# The whole tree for ASan; for TSan only what its tests run: velmora, the sender stand-in, the
# panel stand-in (the view of the panel is compared with its drawing), the log flood and the
# unit tests of its layers (not the manager stand-in, which only other end-to-end tests run).
build_tree() {  # build_tree <sanitizer> <build-dir> <flags>
  local targets=()
  if [[ $1 == tsan ]]; then
    mapfile -t targets < <(tsan_unit_targets)
    targets+=(--target velmora --target sender_standin --target zentavo-sim --target velmora_log_flood)
  fi
  scripts/build.sh "${targets[@]}" "$2" Debug -DVELMORA_SANITIZE="$3"
}

# The e2e tests that reach the snapshot from the stream, panel and web tasks at once.
tsan_e2e=(tests/e2e/test_stream.py tests/e2e/test_paging.py tests/e2e/test_web.py tests/e2e/test_panel_view.py)

for sanitizer in "${wanted[@]}"; do
  case $sanitizer in
    asan) dir=$asan_dir; flags=address,undefined ;;
    tsan) dir=$tsan_dir; flags=thread ;;
    *) echo "test-sanitizers.sh: unknown sanitizer '$sanitizer' (asan, tsan)" >&2; exit 2 ;;
  esac

  step "$sanitizer: build ($dir)" build_tree "$sanitizer" "$dir" "$flags"

  # Findings stop the process at once (and fail the test that runs it); the report file
  # catches the ones whose exit status nobody looks at.
  if [[ $sanitizer == asan ]]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    unset TSAN_OPTIONS
    e2e=(tests/e2e)
    units=()
  else
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/tests/tsan-suppressions.txt"
    unset ASAN_OPTIONS UBSAN_OPTIONS
    e2e=("${tsan_e2e[@]}")
    units=(-L "^($tsan_layers)\$")
  fi

  step "$sanitizer: unit tests" checked ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${units[@]}" ||
    failed=1
  step "$sanitizer: end-to-end tests (${e2e[*]})" checked run_e2e "$dir" "$e2e_jobs" "${e2e[@]}" || failed=1
  # Alone: its flood threads take every processor for a while, which would slow the others.
  step "$sanitizer: log flood" checked run_e2e "$dir" 0 tests/soak/test_log_flood.py || failed=1
done

if (( failed )); then
  heading "sanitizer step FAILED"
  exit 1
fi
heading "sanitizer step passed"
