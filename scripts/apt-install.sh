#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet, and nothing when all are.
# Non-interactive; waits for another apt/dpkg run instead of failing on its lock.
#
#   scripts/apt-install.sh [--no-service-start] PACKAGE...
#
# --no-service-start keeps the packages' service units from starting system-wide servers
# (nginx for the benchmarks, which starts its own with a private configuration).
set -euo pipefail

all_args=("$@")
no_service_start=0
if [ "${1:-}" = --no-service-start ]; then no_service_start=1; shift; fi

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then exec sudo -E "$0" "${all_args[@]}"; fi
  echo "$(basename "$0"): missing packages (${missing[*]}); run this as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -y -q)
apt-get "${apt_opts[@]}" update
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ $no_service_start -eq 1 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod +x "$policy"; made_policy=1
fi
trap '[ "$made_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}"
