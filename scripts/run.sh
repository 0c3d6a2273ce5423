#!/usr/bin/env bash
# The demo: installs what is missing, builds velmora and runs it in ./run against two
# stand-ins, so that the whole system works without a plant manager or an LED panel:
#   velmora-manager-sim   a plant manager whose queue moves on its own (http://127.0.0.1:7779/stream)
#   velmora               follows it; web mirror on http://localhost:7785/, log in run/velmora.log
#   zentavo-sim --show    the LED panel, drawn in this terminal (velmora runs zentavo-sim as its sender)
# Arguments go to velmora (scripts/run.sh --port 8080); MANAGER_SIM_ARGS goes to the simulator
# (MANAGER_SIM_ARGS="--layout interim --pace 1" scripts/run.sh). Your own --manager-url or
# --zentavo replaces the matching stand-in. See docs/demo.md.
# Stop with Ctrl-C or by creating run/quit: velmora stops first and blanks the panel, then the
# simulator and the panel view.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build-release" Release -DVELMORA_TESTS=OFF
bin=$root/build-release
run=$root/run
mkdir -p "$run"
cd "$run"

# shellcheck disable=SC2206  # MANAGER_SIM_ARGS is a list of words
sim_args=(${MANAGER_SIM_ARGS:-})
sim_port=7779
web_port=7785
export ZENTAVO_SIM_STATE="$run/zentavo-panel.txt"

given() {  # given NAME ARGS...: whether velmora's arguments set the option --NAME
    local name=$1
    shift
    for arg in "$@"; do
        [[ $arg == "--$name" || $arg == "--$name="* ]] && return 0
    done
    return 1
}

port_in() {  # port_in DEFAULT ARGS...: the value of the last --port in ARGS, else DEFAULT
    local port=$1
    shift
    while (($#)); do
        case $1 in
            --port) port=${2:-$port}; shift ;;
            --port=*) port=${1#--port=} ;;
        esac
        shift
    done
    echo "$port"
}

web_port=$(port_in "$web_port" "$@")
given port "${sim_args[@]}" || sim_args+=(--port "$sim_port")
sim_port=$(port_in "$sim_port" "${sim_args[@]}")
sim_url="http://127.0.0.1:$sim_port/stream"
with_sim=1; given manager-url "$@" && with_sim=0
with_view=1; given zentavo "$@" && with_view=0
velmora_args=()
((with_sim)) && velmora_args+=(--manager-url "$sim_url")
((with_view)) && velmora_args+=(--zentavo "$bin/tools/zentavo-sim")
given log-path "$@" || velmora_args+=(--log-path velmora.log)

velmora_pid='' sim_pid='' view_pid='' started=0 stopping=0 status=130

alive() { [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; }

# stop PID SIGNAL SECONDS NAME: asks once, waits, then kills; reaps the process either way.
stop() {
    local pid=$1 signal=$2 limit=$3 name=$4
    [[ -n $pid ]] || return 0
    alive "$pid" && { kill "-$signal" "$pid" 2>/dev/null || true; }
    for ((t = 0; t < limit * 10; t++)); do
        alive "$pid" || break
        sleep 0.1
    done
    if alive "$pid"; then
        echo "run.sh: $name did not stop within ${limit}s; killing it" >&2
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null
}

# velmora first: it pushes its blank closing page, which the panel view still shows.
stop_all() {
    ((stopping)) && return 0
    stopping=1
    trap '' INT  # a second Ctrl-C must not cut the closing page short
    if [[ -n $velmora_pid ]]; then
        status=0
        stop "$velmora_pid" INT 15 velmora || status=$?
    fi
    stop "$sim_pid" TERM 5 velmora-manager-sim || true
    stop "$view_pid" TERM 5 "the panel view" || true
    if ((started)); then echo "run.sh: demo stopped; velmora's log is run/velmora.log"; fi
}

trap 'stop_all; exit "$status"' INT TERM HUP
trap stop_all EXIT

# Each in a session of its own: a Ctrl-C in this terminal reaches only this script, which then
# stops them in order.
if ((with_sim)); then
    setsid "$bin/tools/velmora-manager-sim" "${sim_args[@]}" >manager-sim.log 2>&1 &
    sim_pid=$!
    for ((t = 0; t < 50; t++)); do
        grep -q 'serving http' manager-sim.log 2>/dev/null && break
        alive "$sim_pid" || break
        sleep 0.1
    done
    if ! grep -q 'serving http' manager-sim.log 2>/dev/null; then
        echo "run.sh: the manager simulator did not start:" >&2
        cat manager-sim.log >&2
        exit 1
    fi
fi

rm -f "$ZENTAVO_SIM_STATE"
setsid "$bin/src/velmora" "${velmora_args[@]}" "$@" >velmora.stderr 2>&1 &
velmora_pid=$!
started=1

cat <<EOF
velmora demo, running in run/
  plant manager (simulated)  $( ((with_sim)) && echo "$sim_url    log run/manager-sim.log" || echo "yours")
  web mirror                 http://localhost:$web_port/
  velmora                    log run/velmora.log
  LED panel (simulated)      $( ((with_view)) && echo "below: zentavo-sim --show, state run/zentavo-panel.txt" || echo "yours")
Ctrl-C, or creating run/quit, stops velmora (it blanks the panel), then the rest.

EOF

if ((with_view)); then
    setsid "$bin/tools/zentavo-sim" --show --state "$ZENTAVO_SIM_STATE" &
    view_pid=$!
fi

# Until Ctrl-C, or until one of them ends by itself (velmora after run/quit, or a failure).
ended=''
code=0
wait -n -p ended $velmora_pid $sim_pid $view_pid || code=$?
if [[ $ended == "$velmora_pid" ]]; then
    velmora_pid=''
    status=$code
    if ((status != 0)); then
        echo "run.sh: velmora stopped with exit status $status:" >&2
        tail -n 5 velmora.stderr | sed "s/\x1b\[[0-9;]*m//g" >&2
    fi
elif [[ $ended == "$sim_pid" ]]; then
    echo "run.sh: the manager simulator stopped by itself (exit status $code); see run/manager-sim.log" >&2
fi
stop_all
exit "$status"
