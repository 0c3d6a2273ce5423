#!/usr/bin/env bash
# Follows README-Windows.txt under Wine with the zip's own files, running the guide's command
# lines as they are written there: velmora.exe --version, the folders on C:, the copies, the
# stand-in as the sender, the scheduled task's description and its action (started by hand: Wine
# runs no scheduled task), the page, the log in C:\ostrel\log and the stop by the quit file.
# What Wine cannot show (the task's starts at boot and every minute, schtasks /change, netsh's
# firewall, tasklist) is not run.
#
#   packaging/checks/windows-guide.sh ZIP VERSION
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/packaging/checks/common.sh"
zip=${1:?zip file}
version=${2:?version}

source "$root/scripts/wine-session.sh" windows-guide
create_wine_prefix

unpacked=$work/unpacked
unzip -q "$zip" -d "$unpacked"
guide=$work/guide.txt
tr -d '\r' <"$unpacked/README-Windows.txt" >"$guide"

# guide_command START: sets guide_line to the guide's command line (indented by two spaces) that
# begins with START.
guide_command() {
    guide_line=$(START="  $1" awk 'index($0, ENVIRON["START"]) == 1 { sub(/^ +/, ""); print; exit }' "$guide")
    [ -n "$guide_line" ] || fail "README-Windows.txt has no command line starting with: $1"
}

# run_line LINE: runs a Windows command line under Wine, its words passed on as they stand (no
# quoting, as a task's action is stored).
run_line() {
    local -a words
    set -f
    read -r -a words <<<"$1"
    set +f
    wine "${words[@]}"
}
in_cmd() { run_line "cmd.exe /c $1"; }

wine "$unpacked/velmora.exe" --version >"$work/version.txt"
[ "$(tr -d '\r' <"$work/version.txt")" = "velmora $version" ] ||
    fail "velmora.exe --version printed: $(cat "$work/version.txt")"

# 1. Folders and files, from the folder the zip was extracted to.
guide_command 'mkdir C:\ostrel'
in_cmd "$guide_line"
for copy in 'copy velmora.exe' 'copy velmora.hjson' 'copy zentavo-sim.exe'; do
    guide_command "$copy"
    (cd "$unpacked" && in_cmd "$guide_line")
done

# 2. The configuration, edited as Notepad would: a free port for the page, and a manager address
# where nothing listens. Wine takes a path that starts with "/" for a Linux path, so the default
# log path (/ostrel/log/velmora.log, on Windows C:\ostrel\log\velmora.log) is written the
# Windows way here.
ostrel=$WINEPREFIX/drive_c/ostrel
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i -e "s|^port: .*|port: $port|" -e "s|^manager_url: .*|manager_url: http://127.0.0.1:9/stream|" \
    -e 's|^log_path: .*|log_path: \\ostrel\\log\\velmora.log|' "$ostrel/conf/velmora.hjson"

# 4. The scheduled task. Wine runs no scheduled task, so its description is checked for what
# keeps velmora running (a start at boot, a try every minute for ever that is ignored while an
# instance runs, no time limit, no stop on battery, the SYSTEM account), and its action is
# started by hand as the scheduler starts it: the command, in the working folder.
guide_command 'schtasks /create'
[ "$guide_line" = "schtasks /create /tn velmora /xml velmora-task.xml" ] ||
    fail "the guide creates the task with: $guide_line"
task_action=$(python3 - "$unpacked/velmora-task.xml" <<'PYTHON'
import sys
import xml.etree.ElementTree as ET

ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
task = ET.parse(sys.argv[1]).getroot()
expected = {
    "t:Triggers/t:BootTrigger/t:Enabled": "true",
    "t:Triggers/t:TimeTrigger/t:Enabled": "true",
    "t:Triggers/t:TimeTrigger/t:Repetition/t:Interval": "PT1M",
    "t:Triggers/t:TimeTrigger/t:Repetition/t:Duration": None,
    "t:Settings/t:MultipleInstancesPolicy": "IgnoreNew",
    "t:Settings/t:ExecutionTimeLimit": "PT0S",
    "t:Settings/t:DisallowStartIfOnBatteries": "false",
    "t:Settings/t:StopIfGoingOnBatteries": "false",
    "t:Settings/t:Enabled": "true",
    "t:Principals/t:Principal/t:UserId": "S-1-5-18",
}
wrong = []
for path, value in expected.items():
    found = task.find(path, ns)
    got = None if found is None else found.text
    if got != value:
        wrong.append(f"{path}: {got!r}, expected {value!r}")
if len(task.findall("t:Actions/t:Exec", ns)) != 1:
    wrong.append("not exactly one action")
if wrong:
    sys.exit("velmora-task.xml: " + "; ".join(wrong))
print(task.find("t:Actions/t:Exec/t:WorkingDirectory", ns).text, task.find("t:Actions/t:Exec/t:Command", ns).text)
PYTHON
) || fail "the task's description does not keep velmora running"
read -r task_folder task_command <<<"$task_action"
[ "$task_folder" = 'C:\ostrel\velmora' ] || fail "the task runs velmora in $task_folder"
in_cmd "cd /d $task_folder && $task_command" >"$work/task.out" 2>&1 &
task=$!
show_task_output() {
    local status=$?
    [ "$status" -eq 0 ] || { echo "--- the task's output:"; head -c 20000 "$work/task.out"; } >&2
    end_wine_session
}
trap show_task_output EXIT
log=$ostrel/log/velmora.log
wait_until 30 "the web mirror in C:\\ostrel\\log\\velmora.log" grep -qs "web mirror listening on \[::\]:$port" "$log"
grep -q "port: $port," "$log" || fail "C:\\ostrel\\conf\\velmora.hjson was not read: $(grep 'config' "$log")"
page=$(curl -fsS -g "http://[::1]:$port/") || fail "no status page on port $port"
[[ $page == *'<title>'* ]] || fail "the page on port $port is not the status page: $page"
panel=$ostrel/velmora/zentavo-panel.txt
wait_until 30 "the stand-in sender to show a page in $panel" grep -qs '[^[:space:]]' "$panel"

# 5. The quit file.
guide_command 'type nul > C:\ostrel\velmora\quit'
in_cmd "$guide_line"
timeout 30 wineserver -w || fail "velmora.exe did not end within 30 s of the quit file"
status=0
wait "$task" || status=$?
[ "$status" -eq 0 ] || fail "the task's command ended with status $status"
[ ! -e "$ostrel/velmora/quit" ] || fail "the quit file was not removed"
grep -q 'quit file found, triggering shutdown' "$log" || fail "the log shows no stop by the quit file"
[ "$(tr -d '\r\n' <"$panel")" = "" ] || fail "the panel was not blanked: $(cat "$panel")"
echo "$check_name: the Windows guide works under Wine up to Task Scheduler and the firewall"
