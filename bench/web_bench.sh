#!/usr/bin/env bash
# Server CPU time per request for the status page with 30 rows, velmora against nginx serving
# the same page bytes as a static file, both under the same wrk load on loopback in the same
# run, while the feeder sends velmora 10 events a second. Throughput and latency are printed
# beside it; they move by ±15% between rounds on a shared machine, CPU per request much less.
#
#   BUILD=<release tree> bench/web_bench.sh [--duration 10] [--rounds 5] [--connections 64] [--threads 2]
#                                            [--nginx-workers N|auto] [--pin SERVER_CPUS:WRK_CPUS] [--smoke]
#
# CPU per request is user + system time from /proc/PID/stat over one wrk run, divided by the
# requests wrk completed: velmora's one process (its feed handling included), nginx's master
# and workers summed. nginx runs as many worker processes as velmora has event loops (its
# strongest setting here; "auto" is one per processor). Rounds alternate velmora and nginx,
# and which goes first. --pin 0-4:5-6 puts both servers on processors 0-4 and wrk on 5 and 6
# (taskset lists). Exits 1 when the median over rounds of nginx's CPU per request over
# velmora's is below 1.5, or either side had any error. --smoke needs neither wrk nor nginx:
# it checks that the page is served with its rows over one kept-alive connection, and stops.
set -euo pipefail
BUILD=${BUILD:?set BUILD to the Release build tree}
source "$(dirname "$0")/lib.sh"

duration=10 rounds=5 connections=64 threads=2 orders=30 rate=10 nginx_workers=velmora smoke=0 pin=
cpu_target=1.5
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --nginx-workers) nginx_workers=$2; shift 2 ;;
    --pin) pin=$2; shift 2 ;;
    --smoke) smoke=1; shift ;;
    *) echo "web_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
server_cpus=${pin%%:*} wrk_cpus=${pin#*:}
if [ -n "$pin" ] && { [ "$pin" = "$server_cpus" ] || [ -z "$server_cpus" ] || [ -z "$wrk_cpus" ]; }; then
  echo "web_bench: --pin wants SERVER_CPUS:WRK_CPUS, got '$pin'" >&2; exit 2
fi
if [ $smoke -eq 0 ]; then
  for tool in wrk nginx curl taskset; do
    command -v "$tool" >/dev/null || { echo "web_bench: $tool is missing (scripts/install-bench-deps.sh)" >&2; exit 2; }
  done
fi

bench_workdir
start_feeder "$orders" "$rate"
velmora_port=$(free_port)
start_velmora "$velmora_port"
wait_log "web mirror listening on"
velmora_url="http://127.0.0.1:$velmora_port/"

# Until the page shows the feed's rows; in smoke mode, then a few requests on one connection.
python3 - "$velmora_port" "$orders" "$smoke" <<'PY' || exit 1
import http.client, sys, time
port, orders, smoke = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
def rows(conn):
    conn.request("GET", "/")
    response = conn.getresponse()
    body = response.read()
    if response.status != 200:
        sys.exit(f"web_bench: status {response.status}")
    return body.count(b'<td class="pos">')
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
deadline = time.monotonic() + 10
while (got := rows(conn)) != orders:
    if time.monotonic() > deadline:
        sys.exit(f"web_bench: the page never showed {orders} rows (got {got})")
    time.sleep(0.05)
if smoke:
    for _ in range(20):
        if rows(conn) != orders:
            sys.exit("web_bench: a page lost its rows")
    print(f"web mirror smoke: 21 pages of {orders} rows on one connection, status 200: ok")
PY
[ $smoke -eq 1 ] && exit 0

# nginx: the same bytes as one static file, a minimal configuration of its own.
velmora_threads=$(awk '/^Threads:/ { print $2 }' "/proc/$VELMORA_PID/status")
# velmora's event loops: one for the tasks, one per thread for the connections (min(processors - 1, 4)).
velmora_loops=$(python3 -c "import os; n = os.cpu_count() or 1; print(1 + min(n - 1, 4))")
workers=$nginx_workers
[ "$workers" = velmora ] && workers=$velmora_loops
mkdir -p "$WORK/nginx/root" "$WORK/nginx/tmp"
curl -s -o "$WORK/nginx/root/index.html" "$velmora_url"
page_bytes=$(stat -c %s "$WORK/nginx/root/index.html")
# Run as root, nginx's workers drop to an unprivileged user, who must be able to read the page.
chmod a+rx "$WORK" "$WORK/nginx" "$WORK/nginx/root"
chmod a+r "$WORK/nginx/root/index.html"
nginx_port=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; }
  default_type text/html;
  charset utf-8;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $WORK/nginx/root;
    index index.html;
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr.txt" &
NGINX_PID=$!
bench_pids+=("$NGINX_PID")
nginx_url="http://127.0.0.1:$nginx_port/"
for i in $(seq 100); do
  curl -sf -o /dev/null "$nginx_url" && break
  sleep 0.05
done
cmp -s <(curl -s "$nginx_url") "$WORK/nginx/root/index.html" || { echo "web_bench: nginx does not serve the page" >&2; exit 1; }

# The CPU time of a side is summed over all its processes: velmora is one, nginx its master
# and every worker.
server_pids() {
  if [ "$1" = velmora ]; then echo "$VELMORA_PID"; else process_and_children "$NGINX_PID"; fi
}

# With --pin, the servers share one set of processors and wrk has another of its own, so that
# neither side's figure depends on where the scheduler happened to put wrk.
pin_servers() {
  [ -n "$server_cpus" ] || return 0
  local pid
  for pid in $VELMORA_PID $(server_pids nginx); do taskset -a -cp "$server_cpus" "$pid" >/dev/null; done
}
wrk_command=(wrk)
[ -n "$wrk_cpus" ] && wrk_command=(taskset -c "$wrk_cpus" wrk)

# run_wrk SIDE URL ROUND: wrk's report in $WORK/wrk-SIDE-ROUND.txt, and the server's CPU ticks
# over the load in $WORK/cpu-SIDE-ROUND.txt.
run_wrk() {
  local pids before after
  pids=$(server_pids "$1")
  before=$(cpu_ticks $pids)
  "${wrk_command[@]}" -c "$connections" -t "$threads" -d "${duration}s" --latency "$2" >"$WORK/wrk-$1-$3.txt" 2>&1
  after=$(cpu_ticks $pids)
  echo $((after - before)) >"$WORK/cpu-$1-$3.txt"
}

# parse FILE CPU_TICKS -> "rps requests cpu_us_per_request non2xx socket_errors p50 p75 p90 p99"
parse() {
  python3 - "$1" "$2" "$(getconf CLK_TCK)" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
ticks, hz = int(sys.argv[2]), int(sys.argv[3])
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
requests = int(re.search(r"(\d+) requests in", text).group(1))
cpu_us = ticks / hz * 1e6 / requests if requests else float("inf")
non2xx = int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)) else 0
sock = sum(map(int, m.groups())) if (m := re.search(
    r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)) else 0
lat = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)$", text, re.M))
print(rps, requests, f"{cpu_us:.2f}", non2xx, sock, lat.get("50", "?"), lat.get("75", "?"), lat.get("90", "?"),
      lat.get("99", "?"))
PY
}

pin_servers
errors=0
: >"$WORK/rounds.txt"
for round in $(seq "$rounds"); do
  # Who goes first alternates too, so that neither side always meets the machine's load first.
  sides=(velmora nginx)
  [ $((round % 2)) -eq 0 ] && sides=(nginx velmora)
  for side in "${sides[@]}"; do
    if [ "$side" = velmora ]; then run_wrk velmora "$velmora_url" "$round"; else run_wrk nginx "$nginx_url" "$round"; fi
  done
  for side in velmora nginx; do
    read -r rps requests cpu_us non2xx sock p50 p75 p90 p99 \
      < <(parse "$WORK/wrk-$side-$round.txt" "$(cat "$WORK/cpu-$side-$round.txt")")
    printf '  round %s %-8s %9.0f req/s  CPU %6.2f us/request  latency p50 %s p75 %s p90 %s p99 %s  errors: non-2xx %s, socket %s\n' \
      "$round" "$side" "$rps" "$cpu_us" "$p50" "$p75" "$p90" "$p99" "$non2xx" "$sock"
    errors=$((errors + non2xx + sock))
    echo "$round $side $rps $cpu_us $p99" >>"$WORK/rounds.txt"
  done
done

kill -0 "$VELMORA_PID" || { echo "web_bench: velmora died under load" >&2; exit 1; }
stored=$(grep -c "manager stream dropped" "$WORK/run/velmora.log" || true)
echo "web mirror, page of $orders rows ($page_bytes bytes), wrk -c $connections -t $threads -d ${duration}s, feed $rate events/s"
[ -n "$server_cpus" ] && echo "  pinned: servers on processors $server_cpus, wrk on $wrk_cpus"
echo "  velmora: $velmora_loops loop threads, $velmora_threads in all; nginx: worker_processes $workers"
# The figure is nginx's CPU per request over velmora's, round by round (each round measures
# both sides back to back); its median is the target, its spread printed beside it.
python3 - "$WORK/rounds.txt" "$cpu_target" <<'PY' || cpu_ok=0
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
target = float(sys.argv[2])
by = {}
for round_, side, rps, cpu, p99 in rows:
    by.setdefault(side, {})[round_] = (float(rps), float(cpu), p99)
rounds = sorted(by["velmora"], key=int)
cpu_ratios = [by["nginx"][r][1] / by["velmora"][r][1] for r in rounds]
rps_ratios = [by["velmora"][r][0] / by["nginx"][r][0] for r in rounds]
med = statistics.median
for side in ("velmora", "nginx"):
    cpus = [by[side][r][1] for r in rounds]
    rpss = [by[side][r][0] for r in rounds]
    p99s = " ".join(by[side][r][2] for r in rounds)
    print(f"  {side:8} CPU per request median {med(cpus):.2f} us ({min(cpus):.2f} to {max(cpus):.2f}); "
          f"{med(rpss):,.0f} req/s median ({min(rpss):,.0f} to {max(rpss):,.0f}); p99 by round {p99s}")
ratio = med(cpu_ratios)
print(f"  CPU per request, nginx / velmora: median {ratio:.2f}x, by round "
      + " ".join(f"{r:.2f}" for r in cpu_ratios) + f"   target >= {target}x")
print(f"  throughput, velmora / nginx (informative, wall time is noisy here): median {med(rps_ratios):.2f}x, by round "
      + " ".join(f"{r:.2f}" for r in rps_ratios))
sys.exit(0 if ratio >= target else 1)
PY
echo "  errors in all rounds: $errors; stream drops during the run: $stored"
ok=1
[ "${cpu_ok:-1}" -eq 1 ] || { echo "  MISSED: CPU per request"; ok=0; }
[ "$errors" -eq 0 ] || { echo "  MISSED: errors"; ok=0; }
[ "$stored" -eq 0 ] || { echo "  MISSED: the stream dropped under load"; ok=0; }
[ $ok -eq 1 ] && echo "  ok"
[ $ok -eq 1 ]
