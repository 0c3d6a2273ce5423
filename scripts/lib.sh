# Sourced by the scripts that run a sequence of steps: each step is announced, timed and noted,
# and report_steps prints how long each took, so that a CI log shows where its time went.
#
#   source "$root/scripts/lib.sh" NAME   # NAME: the script's, in the report's heading
#   step "unit tests" ctest --test-dir build
#   trap report_steps EXIT               # or from the script's own EXIT trap
#
# A step's status is its command's; under set -e a failed step ends the script, unless the
# caller tests it (step NAME COMMAND... || failed=1).
steps_name=$1
steps_report=()

# heading TEXT: a line that stands out in a long log.
heading() { printf '\n=== %s\n' "$*"; }

# step NAME COMMAND...: announces NAME, runs the command and notes how long it took.
step() {
    local name=$1
    shift
    heading "$name"
    local start rc=0
    start=$(date +%s%N)
    "$@" || rc=$?
    local tenths=$((($(date +%s%N) - start) / 100000000))
    steps_report+=("$(printf '%6d.%d s  %s%s' $((tenths / 10)) $((tenths % 10)) "$name" "$( ((rc == 0)) || echo " (failed, status $rc)")")")
    return $rc
}

report_steps() {
    ((${#steps_report[@]} > 0)) || return 0
    printf '\n--- %s: time per step ---\n' "$steps_name"
    printf '%s\n' "${steps_report[@]}"
}
