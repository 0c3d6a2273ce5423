# Shared by the service benchmarks: starting the feeder and velmora in a scratch folder,
# waiting for log lines, reading /proc, and cleaning up. Source it; set BUILD first.
#   BUILD   the Release build tree (velmora in $BUILD/src, the sender stand-in in $BUILD/tests/support)

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=$(cd "$BUILD" && pwd)
VELMORA_BIN=${VELMORA_BIN:-$BUILD/src/velmora}
SENDER_BIN=${SENDER_BIN:-$BUILD/tests/support/sender_standin}

# The processes started here, stopped by their ids on exit.
bench_pids=()
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_pids=()
  [ -n "${WORK:-}" ] && [ -z "${BENCH_KEEP:-}" ] && rm -rf "$WORK"
  return 0
}

bench_workdir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::",0)); print(s.getsockname()[1])'
}

# start_feeder ORDERS RATE: sets FEEDER_PID and MANAGER_URL.
start_feeder() {
  local fifo="$WORK/feeder.in"
  mkfifo "$fifo"
  python3 "$bench_dir/feeder.py" --orders "$1" --rate "$2" <"$fifo" >"$WORK/feeder.out" 2>"$WORK/feeder.err" &
  FEEDER_PID=$!
  bench_pids+=("$FEEDER_PID")
  exec {FEEDER_IN}>"$fifo"  # held open: the feeder stops when it closes
  local i
  for i in $(seq 100); do
    MANAGER_URL=$(head -n1 "$WORK/feeder.out" 2>/dev/null || true)
    [ -n "$MANAGER_URL" ] && return 0
    sleep 0.05
  done
  echo "the feeder did not start: $(cat "$WORK/feeder.err")" >&2
  return 1
}

# start_velmora PORT: velmora in $WORK/run against $MANAGER_URL; sets VELMORA_PID.
start_velmora() {
  mkdir -p "$WORK/run"
  (cd "$WORK/run" && SENDER_STANDIN_DIR="$WORK/run" exec "$VELMORA_BIN" --manager-url "$MANAGER_URL" \
      --zentavo "$SENDER_BIN" --panel-host 127.0.0.1:9 --port "$1" --log-path "$WORK/run/velmora.log" \
      >"$WORK/run/stdout.txt" 2>"$WORK/run/stderr.txt") &
  VELMORA_PID=$!
  bench_pids+=("$VELMORA_PID")
}

# wait_log TEXT [SECONDS]: until the log holds TEXT.
wait_log() {
  local deadline=$((SECONDS + ${2:-10}))
  until grep -qF -- "$1" "$WORK/run/velmora.log" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$VELMORA_PID" 2>/dev/null; then
      echo "velmora never logged '$1'; stderr:" >&2
      tail -n 20 "$WORK/run/stderr.txt" >&2
      return 1
    fi
    sleep 0.02
  done
}

# cpu_ticks PID...: user + system time of the processes themselves (all their threads,
# children not counted), summed, in clock ticks (getconf CLK_TCK a second).
cpu_ticks() {
  # Fields 14 and 15 of /proc/PID/stat, after the command name in parentheses.
  local pid
  for pid in "$@"; do cat "/proc/$pid/stat"; done | awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }'
}

# cpu_seconds PID: user + system time of the process itself, children not counted.
cpu_seconds() { awk -v t="$(cpu_ticks "$1")" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f\n", t / hz }'; }

# process_and_children PID: the process and its direct children, one id a line.
process_and_children() {
  echo "$1"
  cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep . || true
}

# rss_kib PID
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else 'n/a')" "$1" "$2"; }
