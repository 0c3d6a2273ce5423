#!/usr/bin/env bash
# Run inside the container that scripts/test-container.sh boots, as root, with systemd its PID 1:
# velmora's .deb installed with apt and driven the way docs/deployment.md tells an operator to.
#
#   bash /root/checks.sh VERSION SECURITY WATCHDOG
#
# VERSION: the package's; SECURITY: the exposure docs/deployment.md gives for
# `systemd-analyze security velmora`; WATCHDOG: 1 to check systemd's watchdog too (slow).
# Expects /root/velmora.deb, /root/common.sh and the test build at /opt/velmora-test/velmora.
set -euo pipefail
source /root/common.sh
check_name=container
version=${1:?version}
security=${2:?security exposure of the guide}
watchdog=${3:-0}

unit=velmora.service
config=/etc/velmora/velmora.hjson
log=/var/log/velmora/velmora.log
panel=/var/lib/velmora/zentavo-panel.txt
standins=/usr/lib/velmora/standins

prop() { systemctl show -p "$1" --value "$unit"; }
# The checks start velmora more often than StartLimitBurst allows in StartLimitIntervalSec (5 in
# 10 s); an operator does not, so each start by hand begins a fresh count.
start() { systemctl reset-failed "$unit"; systemctl "$1" "$unit"; }
passed() { echo "$check_name: $*"; }
# The journal from a cursor on: mark, then since_mark [journalctl options].
mark() { cursor=$(journalctl --quiet -n 0 --show-cursor | sed -n 's/^-- cursor: //p'); }
since_mark() { journalctl --quiet --no-pager --after-cursor="$cursor" "$@"; }
# journald reads each service's standard error in its own time: a line may come a moment after
# what it reports has happened.
marked_line() { since_mark -u "$unit" | grep -q "$1"; }
wait_for_line() { wait_until 20 "\"$1\" in the journal" marked_line "$1"; }
panel_text() { tr -d '\n' <"$panel" 2>/dev/null || true; }
panel_blank() { [ -f "$panel" ] && [ -z "$(panel_text)" ]; }
panel_shows() { [ -n "$(panel_text)" ]; }
inactive() { [ "$(prop ActiveState)" = inactive ]; }
active() { [ "$(prop ActiveState)" = active ]; }
# Restarts by Restart= since the last start by hand, which sets the count back to 0.
restarted() { (($(prop NRestarts) > 0)); }
set_key() { sed -i "s|^#\?$1:.*|$1: $2|" "$config"; }
feed_ok() { curl -fsS http://127.0.0.1:7785/health 2>/dev/null | grep -q '"data_ok":true'; }
# The main process ended with exit status 0 and systemd counted it a success.
exited_cleanly() {
    local how=$1
    [ "$(prop ExecMainCode)" = 1 ] && [ "$(prop ExecMainStatus)" = 0 ] ||
        fail "$how: the main process ended with code $(prop ExecMainCode) status $(prop ExecMainStatus) (exited 0 is code 1 status 0)"
    [ "$(prop Result)" = success ] || fail "$how: the unit's result is $(prop Result)"
}

# Every path named velmora, outside what the checks brought and the caches.
velmora_paths() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /root -o -path /tmp \
        -o -path /var/tmp -o -path /var/cache -o -path /opt/velmora-test \) -prune -o -name '*velmora*' -print | sort
}
mapfile -t before < <(velmora_paths)
expect_paths() {
    local when=$1
    shift
    local expected
    expected=$( (printf '%s\n' "${before[@]}" "$@") | sed '/^$/d' | sort -u)
    [ "$(velmora_paths)" = "$expected" ] ||
        fail "$when, unexpected velmora paths: $(diff <(echo "$expected") <(velmora_paths) | grep '^[<>]' | tr '\n' ' ')"
}

# --- Installed: enabled, but not started while the configuration names no panel.
cd /root
mark
apt-get install -y -q --no-install-recommends ./velmora.deb >apt.log 2>&1 || fail "apt install ./velmora.deb: $(tail -5 apt.log)"
[ "$(/usr/bin/velmora --version)" = "velmora $version" ] || fail "velmora --version: $(/usr/bin/velmora --version)"
[ "$(systemctl is-enabled "$unit")" = enabled ] || fail "after apt install the unit is $(systemctl is-enabled "$unit"), not enabled"
wait_until 30 "the start after apt install to settle" inactive
wait_for_line "velmora is not started: $config sets no panel_host"
! journalctl --no-pager | grep -q 'starting velmora' || fail "velmora ran with the configuration as shipped"
passed "installed and enabled; not started while $config sets no panel_host"

# The exposure the guide gives.
measured=$(systemd-analyze security "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ "$measured" = "$security" ] ||
    fail "systemd-analyze security rates $unit ${measured:-(no rating)}, docs/deployment.md says $security"
passed "systemd-analyze security: $measured"

# --- The guide's try with the stand-ins: the simulated manager at velmora's default URL, the
# stand-in sender, and the panel file in the service's working directory.
systemd-run --quiet --unit=velmora-manager-sim -p DynamicUser=yes "$standins/velmora-manager-sim" ||
    fail "the stand-in manager did not start"
set_key panel_host stand-in
set_key zentavo "$standins/zentavo-sim"
start restart || fail "systemctl restart velmora failed: $(journalctl -u "$unit" --no-pager | tail -5)"
# Type=notify: systemctl returns once velmora said READY=1, which it says once the page is served.
[ "$(prop Type)" = notify ] || fail "the unit's Type is $(prop Type), not notify"
[ "$(prop ActiveState)" = active ] || fail "after systemctl restart the unit is $(prop ActiveState)"
curl -fsS -o /dev/null http://127.0.0.1:7785/ || fail "the page did not answer as soon as systemctl restart returned"
wait_until 30 "the stand-in manager's queue on the page" feed_ok
wait_until 30 "a page on the stand-in panel ($panel)" panel_shows
"$standins/zentavo-sim" --show --once --state "$panel" >show.txt || fail "zentavo-sim --show --once failed"
grep -q '┌' show.txt || fail "zentavo-sim --show drew no panel: $(cat show.txt)"
passed "active only after READY; the stand-ins drive the page and $panel"

# STATUS= shown by systemctl status.
has_status() { [ -n "$(prop StatusText)" ]; }
wait_until 20 "a STATUS= report" has_status
systemctl status "$unit" --no-pager >status.txt || true
grep -q '^ *Status: "' status.txt || fail "systemctl status shows no Status line: $(head -5 status.txt | tr '\n' ' ')"
passed "systemctl status shows $(grep -m1 '^ *Status: ' status.txt | sed 's/^ *//')"

# --- An operator without root: the group velmora gives the log and the panel file,
# systemd-journal the journal.
adduser --quiet --disabled-password --gecos "" op >/dev/null
! runuser -u op -- cat "$log" >/dev/null 2>&1 || fail "a user in no group reads $log"
adduser --quiet op velmora >/dev/null
adduser --quiet op systemd-journal >/dev/null
runuser -u op -- tail -n 3 "$log" | grep -q 'velmora: ' || fail "a member of velmora cannot read $log"
runuser -u op -- "$standins/zentavo-sim" --show --once --state "$panel" >/dev/null ||
    fail "a member of velmora cannot show $panel"
runuser -u op -- journalctl -u "$unit" --no-pager | grep -q 'starting velmora' ||
    fail "a member of systemd-journal does not see velmora in the journal"
passed "adduser op velmora, adduser op systemd-journal: the log, the panel file and the journal without root"

# --- A comment after an unquoted address is warned about, and the value is used as given.
set_key panel_host "stand-in # the panel by the gate"
mark
start restart
# The log file's writer and the journal's reader of standard error each take the line in their
# own time.
warned='config: panel_host "stand-in # the panel by the gate" holds whitespace and a'
in_log() { grep -q "WARN velmora: $warned" "$log"; }
wait_until 20 "the WARN line for the comment after panel_host in $log" in_log
wait_for_line "$warned"
# This run's lines only (journalctl's --after-cursor does not mix with -p).
journalctl --quiet --no-pager -p warning _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" | grep -q "$warned" ||
    fail "journalctl -p warning does not show the WARN line: $(journalctl -o verbose _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" | grep -B8 "$warned" | grep PRIORITY)"
set_key panel_host stand-in
start restart
passed "the comment after panel_host is a WARN line, in $log and under journalctl -p warning"

# --- Orderly stops: systemctl stop, and a plain SIGTERM to the main process (systemctl kill,
# kill): the panel blanked, exit status 0, no restart.
wait_until 30 "a page on the panel" panel_shows
systemctl stop "$unit"
panel_blank || fail "systemctl stop left the panel showing: $(panel_text)"
exited_cleanly "systemctl stop"
passed "systemctl stop: the panel blanked, exit 0"
for how in "systemctl kill" kill; do
    start start
    wait_until 30 "a page on the panel" panel_shows
    case $how in
        "systemctl kill") systemctl kill --kill-whom=main --signal=SIGTERM "$unit" ;;
        kill) kill -TERM "$(prop MainPID)" ;;
    esac
    wait_until 30 "velmora to end after $how" inactive
    panel_blank || fail "$how SIGTERM left the panel showing: $(panel_text)"
    exited_cleanly "$how SIGTERM"
    [ "$(prop NRestarts)" = 0 ] || fail "$how SIGTERM: velmora was restarted"
done
passed "SIGTERM (systemctl kill, kill): the panel blanked, exit 0"

# --- A stalled loop: the test build, whose test-only settings block the task loop once the page
# is served; velmora's own watchdog ends it with 101, and systemd starts it again 5 s later.
mkdir -p /etc/systemd/system/velmora.service.d
cat >/etc/systemd/system/velmora.service.d/stall.conf <<'UNIT'
[Service]
ExecStart=
ExecStart=/opt/velmora-test/velmora -c /etc/velmora/velmora.hjson --log-path /var/log/velmora/velmora.log
Environment=VELMORA_TEST_WATCHDOG_MS=2000 VELMORA_TEST_BLOCK_TASK_LOOP=1
UNIT
systemctl daemon-reload
mark
start start
wait_until 60 "a restart after the stall" restarted
wait_for_line 'Main process exited, code=exited, status=101'
grep -q 'ERROR velmora: watchdog: task loop has run no handler' "$log" || fail "no watchdog line in $log"
rm /etc/systemd/system/velmora.service.d/stall.conf
systemctl daemon-reload
start restart
[ "$(readlink "/proc/$(prop MainPID)/exe")" = /usr/bin/velmora ] || fail "the release program did not come back"
passed "a stalled task loop: exit 101, restarted by systemd"

if [ "$watchdog" = 1 ]; then
    # A frozen process sends no WATCHDOG=1: systemd kills it after WatchdogSec (90 s) and starts it again.
    pid=$(prop MainPID)
    mark
    kill -STOP "$pid"
    wait_until 150 "systemd's watchdog to restart the frozen velmora" restarted
    wait_for_line 'Watchdog timeout'

    wait_until 30 "velmora to run again" active
    [ "$(prop MainPID)" != "$pid" ] || fail "the frozen process is still the main one"
    passed "a frozen velmora: killed by systemd's watchdog and started again"
fi

# --- Removal keeps the configuration, the state and the log, the user and the unit's mask and
# enablement; purge takes them all.
systemctl stop velmora-manager-sim
apt-get remove -y -q velmora >apt.log 2>&1 || fail "apt remove velmora: $(tail -5 apt.log)"
inactive || fail "apt remove left the service $(prop ActiveState)"
! pgrep -x velmora >/dev/null || fail "apt remove left a velmora process"
getent passwd velmora >/dev/null || fail "apt remove removed the user velmora, which stays until purge"
[ "$(systemctl is-enabled "$unit" 2>/dev/null || true)" = masked ] || fail "apt remove left the unit $(systemctl is-enabled "$unit")"
expect_paths "after apt remove" /etc/velmora "$config" \
    /etc/systemd/system/velmora.service /etc/systemd/system/velmora.service.d \
    /etc/systemd/system/multi-user.target.wants/velmora.service \
    /var/lib/dpkg/info/velmora.list /var/lib/dpkg/info/velmora.postrm \
    /var/lib/systemd/deb-systemd-helper-enabled/velmora.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/velmora.service \
    /var/lib/systemd/deb-systemd-helper-masked/velmora.service /var/lib/velmora /var/log/velmora "$log"
passed "apt remove: the configuration, /var/lib/velmora, /var/log/velmora, the user and the mask stay"

rmdir /etc/systemd/system/velmora.service.d  # the checks' own, emptied above
apt-get purge -y -q velmora >apt.log 2>&1 || fail "apt purge velmora: $(tail -5 apt.log)"
! getent passwd velmora >/dev/null || fail "apt purge left the user velmora"
! getent group velmora >/dev/null || fail "apt purge left the group velmora (op is a member)"
expect_paths "after apt purge"
passed "apt purge: nothing of velmora is left"
