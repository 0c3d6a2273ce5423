# Sourced by the package checks: a failure with the check's name, and a bounded wait.
check_name=$(basename "$0" .sh)

fail() {
    echo "$check_name: $*" >&2
    exit 1
}

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds; the limit only
# keeps a broken run from hanging.
wait_until() {
    local limit=$1 what=$2
    shift 2
    local end=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < end)) || fail "waited ${limit} s for $what"
        sleep 0.2
    done
}
