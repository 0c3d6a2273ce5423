#!/usr/bin/env bash
# Instructions per event of the feed path and of its reference (framing plus Boost.JSON's
# document parse of the same bytes), counted by callgrind, and their ratio (reference / feed
# path: above 1.0 means the feed path costs less).
#   BUILD=build-bench bench/feed_instructions.sh [--check] [EVENTS]
# --check: the exit status is 1 when the feed path costs more than the reference for either size.
set -euo pipefail
: "${BUILD:?BUILD must name a build tree with feed_instructions}"
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
events=${1:-200}
status=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for orders in 30 1000; do
  for fn in measure_feed_path measure_reference; do
    valgrind --tool=callgrind --callgrind-out-file="$out/$fn.$orders" \
      --toggle-collect="*${fn}*" "$BUILD/bench/feed_instructions" "$orders" "$events" 2>/dev/null
  done
  ir() { callgrind_annotate "$out/$1.$orders" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }
  feed=$(ir measure_feed_path)
  ref=$(ir measure_reference)
  awk -v o="$orders" -v f="$feed" -v r="$ref" -v n="$events" -v check=$check 'BEGIN {
    met = r >= f
    printf "%5d orders: feed path %.0f instructions/event, reference %.0f, ratio %.2fx%s\n", o, f / n, r / n, r / f,
      check ? (met ? "   target >= 1.0x: ok" : "   target >= 1.0x: MISSED") : ""
    exit !(met || !check) }' || status=1
done
exit $status
