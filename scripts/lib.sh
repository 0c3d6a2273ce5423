# Sourced by the scripts that run a sequence of steps: each step is announced, timed and noted,
# and report_steps prints when each started and how long it took, so that a CI log shows where
# its time went. Steps may also run side by side, in lanes:
#
#   source "$root/scripts/lib.sh" NAME   # NAME: the script's, in the report's heading
#   step "unit tests" ctest --test-dir build
#   lane soak step "soak" pytest tests/soak   # a lane: any command, steps inside it are noted too
#   lane sanitizers run_sanitizer_lane        # e.g. a function of several steps
#   await_lanes                               # waits for every lane; fails when one failed
#   trap report_steps EXIT                    # or from the script's own EXIT trap
#
# A step's status is its command's; under set -e a failed step ends the script, unless the
# caller tests it (step NAME COMMAND... || failed=1). A lane runs in the background with its
# output in a file of its own, which await_lanes prints whole once the lane has ended, so that
# the lanes' lines do not interleave. When steps overlap, the report gives the script's wall
# time beside the sum of its steps' times: the sum alone would overstate what the run cost.
steps_name=$1
steps_start=$(date +%s%N)
steps_dir=$(mktemp -d "${TMPDIR:-/tmp}/velmora-steps.XXXXXX")
lanes=()
lane_pids=()

# heading TEXT: a line that stands out in a long log.
heading() { printf '\n=== %s\n' "$*"; }

# tenths_since NANOSECONDS: the time since then, in tenths of a second.
tenths_since() { echo $((($(date +%s%N) - $1) / 100000000)); }
seconds_text() { printf '%d.%d s' $(($1 / 10)) $(($1 % 10)); }

# step NAME COMMAND...: announces NAME, runs the command and notes when it started and how
# long it took (in the file every lane of this script writes to, one line per step).
step() {
    local name=$1
    shift
    heading "$name"
    local start rc=0
    start=$(date +%s%N)
    "$@" || rc=$?
    printf '%s\t%s\t%s\t%s\n' "$(((start - steps_start) / 100000000))" "$(tenths_since "$start")" "$rc" "$name" \
        >>"$steps_dir/steps"
    return $rc
}

# lane NAME COMMAND...: runs the command in the background, beside the script and the other
# lanes, its output kept in a file until await_lanes prints it.
lane() {
    local name=$1
    shift
    heading "$name: started beside the others (its output follows when it ends)"
    local log=$steps_dir/lane-${#lanes[@]}.log
    ("$@") >"$log" 2>&1 </dev/null &
    lanes+=("$name")
    lane_pids+=($!)
}

# await_lanes: waits for every lane started so far, printing each one's output as it ends;
# fails when any lane failed (after all have ended).
await_lanes() {
    local failed=0 i rc
    local -A done_lanes=()
    while ((${#done_lanes[@]} < ${#lanes[@]})); do
        wait -n "${lane_pids[@]}" 2>/dev/null || true
        for i in "${!lanes[@]}"; do
            [[ -z ${done_lanes[$i]:-} ]] || continue
            kill -0 "${lane_pids[$i]}" 2>/dev/null && continue
            rc=0
            wait "${lane_pids[$i]}" || rc=$?
            done_lanes[$i]=1
            heading "${lanes[$i]}: ended$( ((rc == 0)) || echo " (failed, status $rc)"); its output:"
            cat "$steps_dir/lane-$i.log"
            ((rc == 0)) || failed=1
        done
    done
    lanes=()
    lane_pids=()
    return $failed
}

# Prints the report once and removes the step notes (call it after await_lanes).
report_steps() {
    [[ -s $steps_dir/steps ]] || { rm -rf "$steps_dir"; return 0; }
    printf '\n--- %s: time per step (started at, took; steps in lanes overlap) ---\n' "$steps_name"
    local at took rc name sum=0
    while IFS=$'\t' read -r at took rc name; do
        printf '%8s  %8s  %s%s\n' "+$(seconds_text "$at")" "$(seconds_text "$took")" "$name" \
            "$( ((rc == 0)) || echo " (failed, status $rc)")"
        sum=$((sum + took))
    done < <(sort -n -k1,1 "$steps_dir/steps")
    printf '%s wall time, %s the steps added up\n' "$(seconds_text "$(tenths_since "$steps_start")")" \
        "$(seconds_text "$sum")"
    rm -rf "$steps_dir"
}
