#!/usr/bin/env bash
# The Debian package passes lintian, installs with dpkg, runs as its system user from its own
# configuration, and goes again: removal keeps only the conffile, the service's mask and state,
# and the user; purge leaves nothing. Installs on this machine, so it needs root and a machine
# without velmora installed; otherwise it says so and skips.
#
#   packaging/checks/deb-install.sh DEB VERSION
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/packaging/checks/common.sh"
deb=${1:?deb file}
version=${2:?version}

# --fail-on error is lintian's default; warnings are shown, not fatal.
lintian --info "$deb" || fail "lintian found errors in $deb"

if [ "$(id -u)" -ne 0 ]; then
    echo "$check_name: SKIPPED installing $deb: needs root (dpkg -i)"
    exit 0
fi
case $(dpkg-query -W -f='${Status}' velmora 2>/dev/null || true) in
    "" | *not-installed) ;;
    *)
        echo "$check_name: SKIPPED installing $deb: velmora is already installed here, and this check removes it"
        exit 0
        ;;
esac

# Every path on the system that names velmora, outside temporary files and caches (man-db's
# formatted pages come and go with its own runs).
velmora_paths() {
    find /etc /lib /usr /var -xdev \( -path /var/tmp -o -path /var/cache \) -prune -o -name '*velmora*' -print 2>/dev/null |
        sort
}
# expect_left WHEN PATH...: the velmora paths are those there before the install, plus PATH...
expect_left() {
    local when=$1
    shift
    local expected
    expected=$( (printf '%s\n' "${before[@]}" "$@") | sed '/^$/d' | sort -u)
    [ "$(velmora_paths)" = "$expected" ] ||
        fail "$when, unexpected velmora paths: $(diff <(echo "$expected") <(velmora_paths) | grep '^[<>]' | tr '\n' ' ')"
}
mapfile -t before < <(velmora_paths)

# A failed check must not leave the package on the machine.
stderr=$(mktemp)
notify_dir=$(mktemp -d)
chmod 755 "$notify_dir"
installed=1
cleanup() {
    local status=$?
    rm -f "$stderr"
    rm -rf "$notify_dir"
    if [ "$status" -ne 0 ] && [ "$installed" = 1 ]; then dpkg -P velmora >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
dpkg -i "$deb" || fail "dpkg -i $deb failed"
[ "$(/usr/bin/velmora --version)" = "velmora $version" ] || fail "/usr/bin/velmora --version: $(/usr/bin/velmora --version)"
# The test-only settings are compiled into test builds alone: not even their names are here.
if grep -a -o 'VELMORA_TEST_[A-Z_]*' /usr/bin/velmora; then
    fail "/usr/bin/velmora carries the test-only settings above"
fi
getent passwd velmora >/dev/null || fail "postinst made no system user velmora"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /lib/systemd/system/velmora.service || fail "systemd-analyze verify velmora.service failed"
else
    echo "$check_name: systemd-analyze is not installed, the unit file is not verified"
fi

# The unit's own command, as its user, in its working directory, with the two folders systemd
# would make (StateDirectory, LogsDirectory) and the notification socket it would name
# (Type=notify): the shipped configuration is read, the log is written, READY=1 comes once the
# page is served, and the quit file stops it with STOPPING=1. The test-only settings are set as
# well and must do nothing in a release build: honoured, they would block the task loop and end
# velmora with 101 within a second. Nothing listens on port 9; port 0 takes a free port.
unit_setting() { sed -n "s/^$1=//p" /lib/systemd/system/velmora.service; }
[ "$(unit_setting Type)" = notify ] || fail "the unit's Type is $(unit_setting Type), not notify"
read -r -a exec_start <<<"$(unit_setting ExecStart)"
workdir=$(unit_setting WorkingDirectory)
log=/var/log/velmora/velmora.log
install -d -o velmora -g velmora "$workdir" /var/log/velmora
notify_socket=$notify_dir/notify
python3 - "$notify_socket" >"$notify_dir/reports" <<'PYTHON' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)  # as systemd's own: any service user may send
s.settimeout(60)
while True:
    state = s.recv(4096).decode()
    print(state, flush=True)
    if state == "STOPPING=1":
        break
PYTHON
receiver=$!
wait_until 20 "the notification socket" test -S "$notify_socket"
(cd "$workdir" && exec runuser -u velmora -- env NOTIFY_SOCKET="$notify_socket" VELMORA_TEST_WATCHDOG_MS=100 \
    VELMORA_TEST_BLOCK_TASK_LOOP=1 "${exec_start[@]}" --port 0 --manager-url http://127.0.0.1:9/stream) 2>"$stderr" &
service=$!
wait_until 20 "the web mirror to listen" grep -q 'web mirror listening on' "$stderr"
wait_until 20 "READY=1 on the notification socket" grep -qx 'READY=1' "$notify_dir/reports"
grep -q 'using config from /etc/velmora/velmora.hjson' "$stderr" || fail "the shipped configuration was not read"
grep -q 'starting velmora v' "$log" || fail "nothing was logged to $log"
# The first look of the watchdog's thread at its real pace (an alive report every 20 s, three
# times that for a loaded machine): a task loop blocked by the test-only setting would have
# been caught long before.
wait_until 60 "WATCHDOG=1 on the notification socket" grep -qx 'WATCHDOG=1' "$notify_dir/reports"
runuser -u velmora -- touch "$workdir/quit"
status=0
wait "$service" || status=$?
[ "$status" -eq 0 ] || fail "velmora as user velmora exited with $status: $(cat "$stderr")"
wait "$receiver" || fail "no STOPPING=1 on the notification socket: $(tr '\n' ' ' <"$notify_dir/reports")"
if grep -v -x -e 'READY=1' -e 'WATCHDOG=1' -e 'STOPPING=1' -e 'STATUS=.*' "$notify_dir/reports"; then
    fail "unexpected reports on the notification socket"
fi

dpkg -r velmora || fail "dpkg -r velmora failed"
getent passwd velmora >/dev/null || fail "dpkg -r removed the system user, which stays until purge"
# Kept until purge, as debhelper's units do: the mask keeps a removed service from starting.
expect_left "after dpkg -r" /etc/velmora /etc/velmora/velmora.hjson \
    /etc/systemd/system/velmora.service /etc/systemd/system/multi-user.target.wants/velmora.service \
    /var/lib/dpkg/info/velmora.list /var/lib/dpkg/info/velmora.postrm \
    /var/lib/systemd/deb-systemd-helper-enabled/velmora.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/velmora.service \
    /var/lib/systemd/deb-systemd-helper-masked/velmora.service /var/lib/velmora /var/log/velmora "$log"

dpkg -P velmora || fail "dpkg -P velmora failed"
installed=0
! getent passwd velmora >/dev/null || fail "purge left the system user velmora"
! getent group velmora >/dev/null || fail "purge left the group velmora"
expect_left "after purge"
echo "$check_name: $deb installs, runs, and is removed and purged cleanly"
