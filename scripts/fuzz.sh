#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz and runs each one for the
# given time, all at once. Fails on any finding; the inputs that found something are kept in
# build-fuzz/findings/<target>/.
# Usage: scripts/fuzz.sh [--campaign] [seconds-per-target] [target...]
#   default: 30 s per target (CI), each on a scratch copy of its seed corpus in fuzz/corpus/.
#   --campaign: 600 s per target by default, each on a corpus of its own that lasts from one
#   campaign to the next, build-fuzz/corpus/<target>/ (the seeds added at each start), so that
#   a later campaign goes on where the last one stopped. Nothing it makes lands in the tree:
#   new inputs worth keeping as seeds are copied into fuzz/corpus/<target>/ by hand.
# Environment: VELMORA_FUZZ_BUILD_DIR (default build-fuzz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
campaign=0
if [[ ${1:-} == --campaign ]]; then
  campaign=1
  shift
fi
seconds=${1:-$(( campaign ? 600 : 30 ))}
shift $(( $# > 0 ? 1 : 0 ))
if ! [[ $seconds =~ ^[0-9]+$ ]] || (( seconds < 1 )); then
  echo "usage: scripts/fuzz.sh [--campaign] [seconds-per-target] [target...]" >&2
  exit 2
fi
targets=("$@")
(( ${#targets[@]} )) || targets=(fuzz_hjson fuzz_config fuzz_sse fuzz_sse_limit fuzz_feed fuzz_http fuzz_texts)
build=${VELMORA_FUZZ_BUILD_DIR:-$root/build-fuzz}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (libFuzzer needs clang; install clang and libclang-rt-14-dev)" >&2
  exit 1
fi

# Debug keeps assertions; -O1 keeps the executions per second reasonable.
"$root/scripts/build.sh" --target velmora_fuzzers "$build" Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS="-D_GLIBCXX_ASSERTIONS" \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=address,undefined

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
for target in "${targets[@]}"; do
  seeds=$root/fuzz/corpus/${target%_limit}  # fuzz_sse_limit starts from fuzz_sse's seeds
  [[ -x $build/fuzz/$target ]] || { echo "fuzz.sh: no such target: $target" >&2; exit 2; }
  corpus=$work/$target/corpus
  (( campaign )) && corpus=$build/corpus/$target
  mkdir -p "$corpus" "$work/$target/artifacts"
  [[ -d $seeds ]] && cp -r "$seeds/." "$corpus/"
  (
    cd "$work/$target"
    exec "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" "$corpus" >log 2>&1
  ) &
  pids+=($!)
done

failed=0
printf '\n%-12s %12s %8s %8s  %s\n' target executions seconds exec/s result
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log=$work/$target/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  artifacts=("$work/$target/artifacts/"*)
  if (( status != 0 )) || [[ -e ${artifacts[0]} ]]; then
    failed=1
    kept=$build/findings/$target
    mkdir -p "$kept"
    [[ -e ${artifacts[0]} ]] && cp "${artifacts[@]}" "$kept/"
    cp "$log" "$kept/log.txt"
    printf '%-12s %12s %8s %8s  %s\n' "$target" "${runs:--}" "${took:--}" "${speed:--}" "FINDING (exit $status)"
    grep -m1 -E 'ERROR: |property failed|runtime error|Assertion' "$log" | sed 's/^/    /' || true
    echo "    inputs and log in $kept; reproduce with $build/fuzz/$target <input>"
  else
    printf '%-12s %12s %8s %8s  %s\n' "$target" "${runs:--}" "${took:--}" "${speed:--}" "ok"
  fi
done
exit $failed
