#!/usr/bin/env bash
# velmora at rest and over a long feed: CPU per minute with the manager connected but silent
# (the panel cycling every 5 s through the sender stand-in), then resident memory sampled
# every minute of a 10 events/s feed.
#
#   BUILD=<release tree> bench/idle.sh [--idle-seconds 60] [--feed-minutes 10] [--sample-seconds 60] [--check]
#
# CPU is velmora's own user + system time from /proc/<pid>/stat (its children, the sender
# runs, not counted), printed with its ratio to the target of 0.05 s per minute; RSS likewise
# against 8 MiB. Exits 1 when the idle CPU is 0.05 s per minute or more, the RSS exceeds 8 MiB,
# or it grew by more than 64 KiB after the first sample. --check only checks that the
# measurements work (for runs too short to judge).
set -euo pipefail
BUILD=${BUILD:?set BUILD to the Release build tree}
source "$(dirname "$0")/lib.sh"

idle_seconds=60 feed_minutes=10 sample_seconds=60 check=0
while [ $# -gt 0 ]; do
  case $1 in
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --feed-minutes) feed_minutes=$2; shift 2 ;;
    --sample-seconds) sample_seconds=$2; shift 2 ;;
    --check) check=1; shift ;;
    *) echo "idle: unknown argument $1" >&2; exit 2 ;;
  esac
done
cpu_limit_per_min=0.05
rss_limit_kib=8192
growth_tolerance_kib=64

# The same time to the nanosecond: the scheduler's own count of each thread's run time. The
# figure judged above counts whole clock ticks, coarse for a process this quiet (0.01 s each).
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%d\n", t }'; }

bench_workdir
ok=1

# --- idle: connected, one queue on connect, then silence --------------------------------
start_feeder 30 0
start_velmora "$(free_port)"
wait_log "connected to manager stream"
sleep 2  # start-up and the first panel pushes
calls_before=$(grep -c '' "$WORK/run/calls.jsonl" 2>/dev/null || true)
cpu_before=$(cpu_seconds "$VELMORA_PID")
ns_before=$(run_ns "$VELMORA_PID")
sleep "$idle_seconds"
cpu_after=$(cpu_seconds "$VELMORA_PID")
ns_after=$(run_ns "$VELMORA_PID")
calls_after=$(grep -c '' "$WORK/run/calls.jsonl" 2>/dev/null || true)
read -r per_min verdict < <(python3 - "$cpu_before" "$cpu_after" "$idle_seconds" "$cpu_limit_per_min" <<'PY'
import sys
before, after, seconds, limit = map(float, sys.argv[1:])
per_min = (after - before) * 60.0 / seconds
print(f"{per_min:.3f}", "ok" if per_min < limit else "MISSED")
PY
)
echo "idle: manager connected and silent for ${idle_seconds}s, the panel cycling"
echo "  velmora CPU $(python3 -c "print(f'{$cpu_after - $cpu_before:.2f}')") s in ${idle_seconds}s = ${per_min} s/min   target < ${cpu_limit_per_min} s/min   ratio $(ratio "$per_min" "$cpu_limit_per_min")x of the target   $verdict"
echo "  scheduler's count (not judged): $(python3 -c "d = ($ns_after - $ns_before) / 1e9; print(f'{d * 1000:.1f} ms = {d * 60 / $idle_seconds:.4f} s/min')")"
echo "  sender runs meanwhile: $((calls_after - calls_before)) (4 per page, one page every 5 s)"
[ "$verdict" = ok ] || ok=0
bench_cleanup
bench_pids=()

# --- a long feed: RSS each sample -------------------------------------------------------
bench_workdir
start_feeder 30 10
start_velmora "$(free_port)"
wait_log "connected to manager stream"
samples=()
total_samples=$(python3 -c "import math; print(max(1, math.ceil($feed_minutes * 60 / $sample_seconds)))")
echo "feed: 10 events/s of 30 orders for ${feed_minutes} min, RSS every ${sample_seconds}s"
for i in $(seq "$total_samples"); do
  sleep "$sample_seconds"
  kill -0 "$VELMORA_PID" 2>/dev/null || { echo "  velmora died"; exit 1; }
  rss=$(rss_kib "$VELMORA_PID")
  samples+=("$rss")
  echo "  after $((i * sample_seconds))s: RSS ${rss} KiB  CPU $(cpu_seconds "$VELMORA_PID") s  threads $(awk '/^Threads:/ { print $2 }' "/proc/$VELMORA_PID/status")"
done
drops=$(grep -c "manager stream dropped" "$WORK/run/velmora.log" || true)
python3 - "$rss_limit_kib" "$growth_tolerance_kib" "$drops" "${samples[@]}" <<'PY' || ok=0
import sys
limit, tolerance, drops = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
samples = [int(s) for s in sys.argv[4:]]
last, peak = samples[-1], max(samples)
growth = last - samples[0]
ok = peak <= limit and growth <= tolerance and drops == 0
print(f"  RSS peak {peak} KiB ({peak / 1024:.2f} MiB), target <= {limit} KiB: ratio {peak / limit:.2f}x of the target; "
      f"growth from the first sample {growth:+d} KiB (tolerance {tolerance} KiB); stream drops {drops}   "
      + ("ok" if ok else "MISSED"))
sys.exit(0 if ok else 1)
PY
[ $check -eq 1 ] && { echo "  (check run: not judged)"; exit 0; }
[ $ok -eq 1 ]
