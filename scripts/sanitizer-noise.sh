# Sourced by scripts/test-sanitizers.sh: tells a sanitizer's notes about itself from findings.
#
# LeakSanitizer checks a process at its exit from a helper process that shares its memory and
# writes into the checked process's report file, under the helper's own process id. When a
# thread of the checked process is ending at that moment, the helper cannot read its registers,
# says so, and goes on treating that thread's stack as reachable. In the end-to-end step this
# is a short-lived single-threaded process (a sender run) killed while its own exit check runs
# (a time limit, a shutdown, velmora's end through the parent-death signal): the thread named
# is its main thread, the helper's id the next one. A note about the check, never a finding; a finding of the
# same check lands in the same file. Only a file that holds nothing but such notes is noise;
# anything else in it, or an empty file, counts as a report.
lsan_thread_note='^==[0-9]+==Unable to get registers from thread [0-9]+\.$'
is_sanitizer_noise() {  # is_sanitizer_noise <report file>
  [[ -s $1 ]] && ! grep -qvE "$lsan_thread_note" "$1"
}
