#!/usr/bin/env bash
# Installs what the full benchmark run (scripts/bench.sh) needs beyond scripts/install-deps.sh:
# the load generator, the reference web server and the timing and profiling tools.
# Idempotent and non-interactive; waits for another apt/dpkg run instead of failing on its lock.
set -euo pipefail

packages=(wrk nginx hyperfine linux-perf valgrind python3 procps)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then exec sudo -E "$0" "$@"; fi
  echo "install-bench-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -y -q)
apt-get "${apt_opts[@]}" update
# The service units that come with nginx must not start a system-wide server: the benchmark
# starts its own with a private configuration.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod +x "$policy"; made_policy=1
fi
trap '[ "$made_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}"
