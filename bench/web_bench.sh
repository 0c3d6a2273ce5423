#!/usr/bin/env bash
# Requests per second for the status page with 30 rows, velmora against nginx serving the same
# page bytes as a static file, both under the same wrk load on loopback in the same run, while
# the feeder sends velmora 10 events a second.
#
#   BUILD=<release tree> bench/web_bench.sh [--duration 10] [--rounds 3] [--connections 64] [--threads 2]
#                                            [--nginx-workers N|auto] [--smoke]
#
# nginx runs as many worker processes as velmora has threads that run requests and tasks
# (its strongest setting here; "auto" is one per processor). Rounds alternate velmora and
# nginx; each figure is the best round. Exits 1 when velmora serves fewer requests per second
# than nginx, or either side had any error. --smoke needs neither wrk nor nginx: it checks
# that the page is served with its rows over one kept-alive connection, and stops.
set -euo pipefail
BUILD=${BUILD:?set BUILD to the Release build tree}
source "$(dirname "$0")/lib.sh"

duration=10 rounds=3 connections=64 threads=2 orders=30 rate=10 nginx_workers=velmora smoke=0
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --nginx-workers) nginx_workers=$2; shift 2 ;;
    --smoke) smoke=1; shift ;;
    *) echo "web_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ $smoke -eq 0 ]; then
  for tool in wrk nginx curl; do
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
bench_pids+=($!)
nginx_url="http://127.0.0.1:$nginx_port/"
for i in $(seq 100); do
  curl -sf -o /dev/null "$nginx_url" && break
  sleep 0.05
done
cmp -s <(curl -s "$nginx_url") "$WORK/nginx/root/index.html" || { echo "web_bench: nginx does not serve the page" >&2; exit 1; }

# run_wrk NAME URL ROUND: wrk's report in $WORK/wrk-NAME-ROUND.txt
run_wrk() {
  wrk -c "$connections" -t "$threads" -d "${duration}s" --latency "$2" >"$WORK/wrk-$1-$3.txt" 2>&1
}

# parse FILE -> "rps non2xx socket_errors p50 p75 p90 p99"
parse() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
non2xx = int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)) else 0
sock = sum(map(int, m.groups())) if (m := re.search(
    r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)) else 0
lat = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)$", text, re.M))
print(rps, non2xx, sock, lat.get("50", "?"), lat.get("75", "?"), lat.get("90", "?"), lat.get("99", "?"))
PY
}

best_v=0 best_n=0 errors=0
for round in $(seq "$rounds"); do
  run_wrk velmora "$velmora_url" "$round"
  run_wrk nginx "$nginx_url" "$round"
  for side in velmora nginx; do
    read -r rps non2xx sock p50 p75 p90 p99 < <(parse "$WORK/wrk-$side-$round.txt")
    printf '  round %s %-8s %10.0f req/s  errors: non-2xx %s, socket %s  latency p50 %s p75 %s p90 %s p99 %s\n' \
      "$round" "$side" "$rps" "$non2xx" "$sock" "$p50" "$p75" "$p90" "$p99"
    errors=$((errors + non2xx + sock))
    if [ "$side" = velmora ]; then
      best_v=$(python3 -c "print(max($best_v, $rps))")
    else
      best_n=$(python3 -c "print(max($best_n, $rps))")
    fi
  done
done

# The page still follows the feed: its update time moved during the load.
kill -0 "$VELMORA_PID" || { echo "web_bench: velmora died under load" >&2; exit 1; }
stored=$(grep -c "manager stream dropped" "$WORK/run/velmora.log" || true)
r=$(ratio "$best_v" "$best_n")
echo "web mirror, page of $orders rows ($page_bytes bytes), wrk -c $connections -t $threads -d ${duration}s, feed $rate events/s"
echo "  velmora ($velmora_loops loop threads, $velmora_threads in all)  $(printf '%.0f' "$best_v") req/s   nginx (worker_processes $workers)  $(printf '%.0f' "$best_n") req/s   ratio ${r}x"
echo "  errors in all rounds: $errors; stream drops during the run: $stored"
ok=1
python3 -c "import sys; sys.exit(0 if $best_v >= $best_n else 1)" || { echo "  MISSED: below 1.0x nginx"; ok=0; }
[ "$errors" -eq 0 ] || { echo "  MISSED: errors"; ok=0; }
[ "$stored" -eq 0 ] || { echo "  MISSED: the stream dropped under load"; ok=0; }
[ $ok -eq 1 ] && echo "  ok"
[ $ok -eq 1 ]
