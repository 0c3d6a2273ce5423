#!/usr/bin/env bash
# Follows README-Windows.txt under Wine with the zip's own files, running the guide's command
# lines as they are written there: velmora.exe --version, the folders on C:, the copies, the try
# with the two stand-ins (velmora by hand, the panel drawn by the stand-in, the quit file), the
# install script, the service started, its page and panel, net stop blanking the panel, the quit
# file under the service, a start at "boot" (a new Wine session), the upgrade, the uninstall
# script and the removal of the folders. Every command line of the guide is either run here or
# named below with the reason Wine cannot run it, so a new one cannot go untested unnoticed.
#
#   packaging/checks/windows-guide.sh ZIP VERSION
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/packaging/checks/common.sh"
zip=${1:?zip file}
version=${2:?version}

source "$root/scripts/wine-session.sh" windows-guide
# A command that fails under set -e says which.
set -E
trap 'echo "$check_name: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
create_wine_prefix
# The session stays up between the commands below, as a PC's does: Wine's service manager and
# the services it started end with the session. Its first program starts them, and they inherit
# its standard handles: none that a command substitution below would wait on to close.
start_session() {
    wineserver -p
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1
}
end_session() {
    wineserver -k || true  # already ended by itself
    wineserver -w
}
end_session
start_session

# The guide's command lines that Wine cannot run, with the reason.
declare -A not_run=(
    ['notepad C:\ostrel\conf\velmora.hjson']="an editor; the check edits the file itself (section 2)"
    ['netsh advfirewall firewall add rule name="velmora" dir=in action=allow protocol=TCP localport=7785 program="C:\ostrel\velmora\velmora.exe"']="Wine has no firewall (netsh advfirewall is a stub)"
    ['netsh advfirewall firewall delete rule name="velmora"']="Wine has no firewall"
)
declare -A ran=()

unpacked=$work/unpacked
unzip -q "$zip" -d "$unpacked"
guide=$work/guide.txt
tr -d '\r' <"$unpacked/README-Windows.txt" >"$guide"

# guide_command START: sets guide_line to the guide's command line (indented by two spaces, with
# no column of spaces as the guide's tables have) that begins with START, and counts it as run.
guide_command() {
    guide_line=$(START="  $1" awk 'index($0, ENVIRON["START"]) == 1 && !/   / { sub(/^ +/, ""); print; exit }' "$guide")
    [ -n "$guide_line" ] || fail "README-Windows.txt has no command line starting with: $1"
    ran[$guide_line]=1
}

# run_line LINE: runs a Windows command line under Wine, its words passed on as they stand.
run_line() {
    local -a words
    set -f
    read -r -a words <<<"$1"
    set +f
    wine "${words[@]}"
}
in_cmd() { run_line "cmd.exe /c $1"; }
# guide_cmd START: the guide's line under cmd.exe.
guide_cmd() {
    guide_command "$1"
    in_cmd "$guide_line"
}

ostrel=$WINEPREFIX/drive_c/ostrel
log=$ostrel/log/velmora.log
panel=$ostrel/velmora/zentavo-panel.txt
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
manager_port=$(free_port)

service_field() { wine sc query velmora | tr -d '\r' | sed -n "s/^ *$1 *: *//p"; }
service_state_is() { [[ $(service_field STATE) == *" $1" ]]; }
wait_for_state() { wait_until 60 "the service velmora to be $1 (sc query: $(service_field STATE))" service_state_is "$1"; }
log_has() { grep -qs -- "$1" "$log"; }
# The log lines from here on only.
mark_log() { log_from=$(($(wc -c <"$log" 2>/dev/null || echo 0) + 1)); }
new_log_has() { grep -q -- "$1" <(tail -c +"$log_from" "$log" 2>/dev/null); }
panel_text() { [ ! -e "$panel" ] || tr -d '\r\n' <"$panel"; }
panel_shows_queue() { [ -n "$(panel_text)" ] && [[ $(panel_text) != "NO DATA" ]]; }
page_served() {
    local page
    page=$(curl -fsS -g "http://[::1]:$port/") || fail "no status page on port $port"
    [[ $page == *'<title>'* ]] || fail "the page on port $port is not the status page: $page"
}

wine "$unpacked/velmora.exe" --version >"$work/version.txt"
[ "$(tr -d '\r' <"$work/version.txt")" = "velmora $version" ] ||
    fail "velmora.exe --version printed: $(cat "$work/version.txt")"

# 1. Folders and files, from the folder the zip was extracted to.
guide_cmd 'mkdir C:\ostrel'
for copy in 'copy velmora.exe' 'copy install-service.cmd' 'copy uninstall-service.cmd' 'copy velmora.hjson'; do
    guide_command "$copy"
    (cd "$unpacked" && in_cmd "$guide_line")
done

# 2. The configuration, edited as Notepad would: a free port for the page, the manager's
# stand-in on a free port (the guide keeps its default 7779, which another program on this
# machine may hold). Wine takes a path that starts with "/" for a Linux path, so the default log
# path (/ostrel/log/velmora.log, on Windows C:\ostrel\log\velmora.log) is written the Windows
# way here.
sed -i -e "s|^port: .*|port: $port|" -e "s|^manager_url: .*|manager_url: http://127.0.0.1:$manager_port/stream|" \
    -e 's|^log_path: .*|log_path: \\ostrel\\log\\velmora.log|' "$ostrel/conf/velmora.hjson"

# 3. The try with the two stand-ins.
guide_command 'copy zentavo-sim.exe'
(cd "$unpacked" && in_cmd "$guide_line")
guide_command 'velmora-manager-sim.exe'
manager_line=$guide_line
(cd "$unpacked" && exec wine $manager_line --port "$manager_port") >"$work/manager.out" 2>&1 &
manager=$!
guide_command 'cd /d C:\ostrel\velmora'
cd_line=$guide_line
guide_command 'velmora.exe'
in_cmd "$cd_line && $guide_line" >"$work/by-hand.out" 2>&1 &
by_hand=$!
show_output() {
    local status=$?
    if [ "$status" -ne 0 ]; then
        for out in by-hand manager show; do
            [ -e "$work/$out.out" ] && { echo "--- $out:"; tail -c 5000 "$work/$out.out"; }
        done
        [ -e "$log" ] && { echo "--- velmora.log:"; tail -n 40 "$log"; }
    fi >&2
    end_wine_session
}
trap show_output EXIT
wait_until 30 "the web mirror in C:\\ostrel\\log\\velmora.log" log_has "web mirror listening on \[::\]:$port"
grep -q "port: $port," "$log" || fail "C:\\ostrel\\conf\\velmora.hjson was not read: $(grep 'config' "$log")"
page_served
wait_until 60 "a vehicle of the manager's stand-in on the panel ($panel)" panel_shows_queue
# The panel drawn by its stand-in, from velmora's working folder.
# Started by Wine itself in the working folder rather than through cmd.exe, so that it can be
# ended (it runs until Ctrl-C); the relative path is resolved the same way.
guide_command '..\zentavo\zentavo.exe --show'
(cd "$ostrel/velmora" && exec wine $guide_line) >"$work/show.out" 2>&1 &
show=$!
# It draws the panel each time it changes: the first line as it is now, once it holds still.
show_draws_panel() {
    local row
    [ -e "$panel" ] || return 1
    row=$(head -n 1 "$panel" | tr -d '\r')
    [ -n "$row" ] && grep -qF -- "$row" "$work/show.out"
}
wait_until 60 "zentavo-sim --show to draw the panel" show_draws_panel
kill "$show" 2>/dev/null || true
wait "$show" 2>/dev/null || true
# Stopped by the quit file, as by hand (section 5).
guide_command 'type nul > C:\ostrel\velmora\quit'
quit_line=$guide_line
in_cmd "$quit_line"
status=0
timeout 30 tail --pid="$by_hand" -f /dev/null || fail "velmora.exe by hand did not end within 30 s of the quit file"
wait "$by_hand" || status=$?
[ "$status" -eq 0 ] || fail "velmora.exe by hand ended with status $status"
[ ! -e "$ostrel/velmora/quit" ] || fail "the quit file was not removed"
log_has 'quit file found, triggering shutdown' || fail "the log shows no stop by the quit file"
[ "$(panel_text)" = "" ] || fail "the panel was not blanked: $(cat "$panel")"

# 4. The service. Wine's sc has no failureflag: that step fails, and the script says so and
# ends with status 1; everything else it sets is read back from the registry, where sc and reg
# keep it (Wine's sc has no qc either).
guide_command 'C:\ostrel\velmora\install-service.cmd'
install_status=0
in_cmd "$guide_line" >"$work/install.out" 2>&1 || install_status=$?
tr -d '\r' <"$work/install.out" >"$work/install.txt"
expected_install='install-service: failed: sc failureflag velmora 1
install-service: the service velmora is installed, but the settings above failed'
[ "$install_status" -eq 1 ] && [ "$(cat "$work/install.txt")" = "$expected_install" ] ||
    fail "install-service.cmd ended with $install_status: $(cat "$work/install.txt")"
wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\velmora' | tr -d '\r' >"$work/service.reg"
for setting in 'ImagePath +REG_SZ +"C:\\ostrel\\velmora\\velmora\.exe"' 'Start +REG_DWORD +0x2' \
    'ObjectName +REG_SZ +NT SERVICE\\velmora' 'Description +REG_SZ +LED queue display driver for the concrete plant' \
    'PreshutdownTimeout +REG_DWORD +0x7530' 'Type +REG_DWORD +0x10'; do
    grep -Eq "^ +$setting\$" "$work/service.reg" || fail "the service's registry key lacks $setting: $(cat "$work/service.reg")"
done

# 5. Started, serving, and stopped in order by net stop.
mark_log
guide_cmd 'sc start velmora' >/dev/null
guide_command 'sc query velmora'
wait_for_state RUNNING
wait_until 30 "the service's web mirror" new_log_has "web mirror listening on \[::\]:$port"
new_log_has 'using config from ..\\conf\\velmora.hjson' || fail "the service did not read ..\\conf\\velmora.hjson"
page_served
wait_until 60 "a vehicle on the panel under the service ($panel)" panel_shows_queue
guide_cmd 'net stop velmora' >/dev/null
wait_for_state STOPPED
[ "$(service_field WIN32_EXIT_CODE)" = "0  (0x0)" ] || fail "net stop: WIN32_EXIT_CODE $(service_field WIN32_EXIT_CODE)"
new_log_has 'service stop requested' || fail "the log shows no service stop"
new_log_has 'outro page pushed' || fail "the log shows no closing page"
[ "$(panel_text)" = "" ] || fail "net stop did not blank the panel: $(cat "$panel")"

# The quit file under the service: an orderly end, exit status 0.
mark_log
in_cmd 'sc start velmora' >/dev/null
wait_for_state RUNNING
wait_until 30 "the service's web mirror" new_log_has "web mirror listening on \[::\]:$port"
in_cmd "$quit_line"
wait_for_state STOPPED
[ "$(service_field WIN32_EXIT_CODE)" = "0  (0x0)" ] || fail "the quit file: WIN32_EXIT_CODE $(service_field WIN32_EXIT_CODE)"
new_log_has 'quit file found, triggering shutdown' || fail "the log shows no stop by the quit file under the service"

# Started at boot: Wine's service manager starts the automatic services with a new session.
mark_log
end_session
start_session
wait_for_state RUNNING
wait_until 30 "the service's web mirror after a new session" new_log_has "web mirror listening on \[::\]:$port"
# The new session ended the manager's stand-in too.
wait "$manager" 2>/dev/null || true
(cd "$unpacked" && exec wine $manager_line --port "$manager_port") >"$work/manager.out" 2>&1 &
manager=$!

# 8. The upgrade, from the zip's folder, then the removal.
mark_log
guide_cmd 'net stop velmora' >/dev/null
wait_for_state STOPPED
# 6. The log: read here with velmora stopped, since Wine's type asks for a file that nobody
# writes (velmora holds it open for writing; Windows' type reads it all the same).
guide_command 'type C:\ostrel\log\velmora.log'
in_cmd "$guide_line" >"$work/type.out"
grep -q "starting velmora v$version" "$work/type.out" || fail "type velmora.log shows no start"
for copy in 'copy velmora.exe' 'copy install-service.cmd' 'copy uninstall-service.cmd'; do
    guide_command "$copy"
    (cd "$unpacked" && in_cmd "$guide_line")
done
in_cmd 'sc start velmora' >/dev/null
wait_for_state RUNNING
wait_until 30 "the upgraded service's web mirror" new_log_has "web mirror listening on \[::\]:$port"
wait_until 60 "a vehicle on the panel after the upgrade" panel_shows_queue
guide_command 'C:\ostrel\velmora\uninstall-service.cmd'
in_cmd "$guide_line" | tr -d '\r' >"$work/uninstall.txt" || fail "uninstall-service.cmd failed: $(cat "$work/uninstall.txt")"
[ "$(cat "$work/uninstall.txt")" = "uninstall-service: the service velmora is removed" ] ||
    fail "uninstall-service.cmd said: $(cat "$work/uninstall.txt")"
wait_until 60 "the service velmora to be gone" bash -c '! wine sc query velmora >/dev/null 2>&1'
new_log_has 'service stop requested' || fail "the uninstall script did not stop velmora in order"
[ "$(panel_text)" = "" ] || fail "the uninstall script did not blank the panel: $(cat "$panel")"
kill "$manager" 2>/dev/null || true
wait "$manager" 2>/dev/null || true
guide_cmd 'rmdir /s /q C:\ostrel'
[ ! -e "$ostrel" ] || fail "rmdir left C:\\ostrel"

# Every command line of the guide: two spaces in, a command (no column of spaces, as the
# guide's tables have), run above or named in not_run.
missing=()
while IFS= read -r line; do
    [ -n "${ran[$line]:-}" ] || [ -n "${not_run[$line]:-}" ] || missing+=("$line")
done < <(grep -E '^  [A-Za-z.\\]' "$guide" | grep -v '   ' | sed 's/^  //')
[ ${#missing[@]} -eq 0 ] || fail "command lines of README-Windows.txt that no step ran: $(printf '[%s] ' "${missing[@]}")"
echo "$check_name: every command line of the Windows guide works under Wine but the editor and the firewall"
