#!/usr/bin/env bash
# Report files that the sanitizer step must pass as LeakSanitizer's own note, and ones it must
# count as findings, written as real files and judged by the step's own function.
set -euo pipefail
source "$(dirname "$0")/../../scripts/sanitizer-noise.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

judge() {  # judge noise|finding <label> <file content, printf format>
  local expected=$1 label=$2 verdict
  printf "$3" >"$dir/report"
  if is_sanitizer_noise "$dir/report"; then verdict=noise; else verdict=finding; fi
  if [[ $verdict != "$expected" ]]; then
    echo "FAIL: $label: judged $verdict, expected $expected"
    failures=1
  fi
}

judge noise   "the note alone"              '==19746==Unable to get registers from thread 19745.\n'
judge noise   "two notes"                   '==7==Unable to get registers from thread 5.\n==7==Unable to get registers from thread 6.\n'
judge noise   "the note without a newline"  '==7==Unable to get registers from thread 5.'
judge finding "an empty file"               ''
judge finding "a note and a leak"           '==7==Unable to get registers from thread 5.\n==7==ERROR: LeakSanitizer: detected memory leaks\n'
judge finding "a leak report"               '\n=================================================================\n==7==ERROR: LeakSanitizer: detected memory leaks\n'
judge finding "a blank line beside a note"  '==7==Unable to get registers from thread 5.\n\n'
judge finding "the note with more after it" '==7==Unable to get registers from thread 5. Tracer caught signal 11\n'
judge finding "a different note"            '==7==Could not attach to thread 5 (errno 1).\n'
judge finding "a runtime error"             'src/core/cue.cpp:10:5: runtime error: signed integer overflow\n'

if (( failures )); then exit 1; fi
echo "sanitizer noise: every case judged as expected"
