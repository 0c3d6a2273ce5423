# Sourced by scripts/test-sanitizers.sh: tells a sanitizer's notes about itself from findings.
#
# LeakSanitizer checks a process at its exit from a helper process of its own, which writes to
# a report file of its own (named by its own process id). When a thread of the checked process
# is ending at that moment (a joined thread can still be in the kernel's exit path for a moment
# after its join has returned), the helper cannot read that thread's registers, says so, and goes on treating the thread's whole
# stack as reachable: a note about the check, never a finding. A finding from the same check
# goes to the checked process's own file. Only a file that holds nothing but such notes is
# noise; anything else in it, or an empty file, counts as a report.
lsan_thread_note='^==[0-9]+==Unable to get registers from thread [0-9]+\.$'
is_sanitizer_noise() {  # is_sanitizer_noise <report file>
  [[ -s $1 ]] && ! grep -qvE "$lsan_thread_note" "$1"
}
