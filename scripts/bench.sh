#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and measures velmora against its references, all
# in one run on this machine: the feed path (Google Benchmark, against Boost.JSON parsing the
# same bytes), build_cue's growth, the web mirror (server CPU per request under wrk, against
# nginx serving the same page), idle CPU and memory over a long feed, and start-up and
# shutdown. Each figure is printed with its reference and the ratio; the exit status is 1
# when a target is missed.
#
#   scripts/bench.sh [--feed-minutes 10] [--idle-seconds 60] [--web-seconds 10] [--build-dir DIR]
#   scripts/bench.sh --smoke [--build-dir DIR]
#
# --smoke builds the benchmarks and runs each once on tiny inputs, in seconds, checking only
# that every measurement works; it needs neither wrk nor nginx (valgrind, for the instruction
# counts, comes with scripts/install-deps.sh). The full run needs
# scripts/install-bench-deps.sh and takes about feed-minutes plus three minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

smoke=0 feed_minutes=10 idle_seconds=60 web_seconds=10 build_dir=
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1; shift ;;
    --feed-minutes) feed_minutes=$2; shift 2 ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --web-seconds) web_seconds=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ $smoke -eq 1 ]; then
  # Timings mean nothing here, so the tree is built the quick way.
  build_dir=${build_dir:-build-bench-smoke}
  build_type=Debug
  build_flags=()
else
  build_dir=${build_dir:-build-bench}
  build_type=Release
  build_flags=(-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG")
  scripts/install-bench-deps.sh
fi

source "$root/scripts/lib.sh" bench.sh
trap report_steps EXIT
missed=()
# measure NAME TITLE COMMAND...: a step whose failure is a missed target; the others go on.
measure() {
  local name=$1 title=$2
  shift 2
  step "$title" "$@" || missed+=("$name")
}

step "build ($build_type, $build_dir)" scripts/build.sh --target velmora --target sender_standin \
  --target feed_bench --target feed_instructions --target page_bench "$build_dir" "$build_type" \
  "${build_flags[@]}" -DVELMORA_BENCH=ON -DVELMORA_TESTS=ON
export BUILD="$root/$build_dir"
[[ $build_dir = /* ]] && export BUILD="$build_dir"

if [ $smoke -eq 1 ]; then
  results=$(mktemp)
  trap 'report_steps; rm -f "$results"' EXIT
  measure feed "feed path and build_cue (smoke)" "$BUILD/bench/feed_bench" --benchmark_min_time=0.001 \
    --benchmark_filter='/(30|100)$' --benchmark_out="$results" --benchmark_out_format=json
  measure feed-report "feed path: the report's checks (smoke)" python3 bench/feed_report.py "$results" --check
  measure feed-instructions "feed path by instruction count (smoke)" bench/feed_instructions.sh 2
  measure page "page composition (smoke)" "$BUILD/bench/page_bench" --benchmark_min_time=0.001 \
    --benchmark_filter='/30$'
  measure web "web mirror (smoke)" bench/web_bench.sh --smoke
  measure idle "idle and memory (smoke)" bench/idle.sh --idle-seconds 1 --feed-minutes 0.02 --sample-seconds 1 --check
  measure startup "start-up and shutdown (smoke)" python3 bench/startup.py --build "$BUILD" --runs 1 --check
else
  results="$BUILD/feed_bench.json"
  measure feed "feed path and build_cue" "$BUILD/bench/feed_bench" --benchmark_min_time=0.2 \
    --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true --benchmark_out="$results" \
    --benchmark_out_format=json --benchmark_format=console
  measure feed-report "feed path against Boost.JSON parsing the same bytes" python3 bench/feed_report.py "$results"
  measure feed-instructions "feed path by instruction count, against framing plus Boost.JSON's document parse" \
    bench/feed_instructions.sh --check
  measure page "page composition (no reference: the web mirror below is measured against nginx)" \
    "$BUILD/bench/page_bench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
  measure web "web mirror" bench/web_bench.sh --duration "$web_seconds"
  measure startup "start-up and shutdown" python3 bench/startup.py --build "$BUILD"
  measure idle "idle and memory" bench/idle.sh --idle-seconds "$idle_seconds" --feed-minutes "$feed_minutes"
fi

heading "machine"
echo "  $(nproc) processors, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), kernel $(uname -r)"
echo "  load average while measuring (1/5/15 min): $(cut -d' ' -f1-3 /proc/loadavg)"

if [ ${#missed[@]} -gt 0 ]; then
  heading "missed: ${missed[*]}"
  exit 1
fi
heading "all targets met"
