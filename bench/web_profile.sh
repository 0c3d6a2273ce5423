#!/usr/bin/env bash
# Where velmora's time goes while wrk loads the status page: perf samples of the whole process
# (cpu-clock, since a virtual machine may offer no hardware counters) with call graphs, and
# the system calls per request (strace -c) in a second load of its own.
#
#   BUILD=<release tree> bench/web_profile.sh [--duration 10] [--connections 64] [--threads 2]
#
# Prints the hottest symbols with their children and without, and the system calls per
# request; perf.data stays in the scratch folder when BENCH_KEEP is set.
set -euo pipefail
BUILD=${BUILD:?set BUILD to the Release build tree}
source "$(dirname "$0")/lib.sh"

duration=10 connections=64 threads=2
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    *) echo "web_profile: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in wrk perf strace; do
  command -v "$tool" >/dev/null || { echo "web_profile: $tool is missing (scripts/install-bench-deps.sh)" >&2; exit 2; }
done

bench_workdir
start_feeder 30 10
port=$(free_port)
start_velmora "$port"
wait_log "web mirror listening on"
url="http://127.0.0.1:$port/"
until [ "$(curl -s "$url" | grep -c '<td class="pos">')" -eq 30 ]; do sleep 0.05; done

# load SECONDS: wrk against the page; the number of requests it completed on stdout.
load() {
  wrk -c "$connections" -t "$threads" -d "${1}s" "$url" | awk '/requests in/ { print $1 }'
}

echo "=== perf, ${duration}s of wrk -c $connections -t $threads"
perf record -q -F 997 -g -o "$WORK/perf.data" -p "$VELMORA_PID" -- sleep "$duration" 2>/dev/null &
perf_pid=$!
requests=$(load "$duration")
wait "$perf_pid" || true
echo "requests: $requests"
echo "--- by object (kernel, velmora, libc, libstdc++)"
perf report -i "$WORK/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null |
  grep -v "^#" | grep -v "^$" | sed "s/ *-* *-* *$//" | head -8
echo "--- by symbol (self)"
perf report -i "$WORK/perf.data" --no-children --sort dso,symbol --percent-limit 0.7 --stdio -g none 2>/dev/null |
  grep -v "^#" | grep -v "^$" | sed "s/ *-* *-* *$//" | head -60
echo "--- with children (inclusive)"
perf report -i "$WORK/perf.data" --children --sort symbol --percent-limit 3 --stdio -g none 2>/dev/null |
  grep -v "^#" | grep -v "^$" | sed "s/ *-* *-* *$//" | head -40

echo "=== system calls, ${duration}s of the same load under strace -c"
strace -q -c -f -o "$WORK/strace.txt" -p "$VELMORA_PID" &
strace_pid=$!
sleep 0.5
requests=$(load "$duration")
kill -INT "$strace_pid"
wait "$strace_pid" || true
python3 - "$WORK/strace.txt" "$requests" <<'PY'
import re, sys
requests = int(sys.argv[2])
total = 0
for line in open(sys.argv[1]):
    m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
    if m and m.group(2) != "total":
        calls, name = int(m.group(1)), m.group(2)
        total += calls
        if calls / requests >= 0.01:
            print(f"  {name:16} {calls / requests:6.2f} per request")
print(f"  all              {total / requests:6.2f} per request ({requests} requests, slowed by strace)")
PY
