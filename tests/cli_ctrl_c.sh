#!/usr/bin/env bash
# Ctrl+C in the front end's two countdowns, driven from the Linux side (Wine turns SIGINT into the
# console's Ctrl+C event). Runs in the Wine session that scripts/test started.
#  1. During the 30-second pause: the program ends after the current second; no uninstall.
#  2. During the 120-second restart countdown after the results of an earlier run report pending
#     tasks: no scan, the run-once entry written again, no restart, no uninstall, code 1.
set -u
cli=$1
bin=$(dirname "$cli")
wine64=/usr/lib/wine/wine64
dir=$(mktemp -d)
store_dir="$WINEPREFIX/drive_c/ProgramData/Veltrin/Veltrin Remedy Tool/Config"
runonce='HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce'
# The report of the pending task puts back what carries it out at the restart (the boot-time
# program, its BootExecute entry, the clean-up service, the tool's key): the tool's own removal
# takes all of it away again, with the store and the run-once entry, for the tests after this one.
cleanup() {
  "$wine64" "$cli" -removeall >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- out"; cat "$dir/out"; echo "--- err"; cat "$dir/err"; exit 1; }

# Starts the front end, waits for the countdown text, interrupts it after a second and a half.
interrupt_countdown() {
  local text=$1; shift
  start=$(date +%s)
  "$wine64" "$cli" "$@" >"$dir/out" 2>"$dir/err" &
  local pid=$!
  for _ in $(seq 200); do
    grep -q "$text" "$dir/out" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1.5
  kill -INT $pid
  wait $pid
  code=$?
  elapsed=$(( $(date +%s) - start ))
}

interrupt_countdown "Exiting in 30 seconds" -pause -uninstall -help
[ $code -eq 1 ] || fail "pause: exit code $code, expected 1 (help shown)"
[ $elapsed -lt 20 ] || fail "pause: the countdown was not cut short ($elapsed s)"
grep -q "Exiting in 30 seconds\.\." "$dir/out" || fail "pause: no countdown"
grep -q "Uninstall" "$dir/err" && fail "pause: the uninstall ran after a stop during the pause"
echo "ok: pause countdown stopped after ${elapsed}s"

# A pending task of an earlier run in the task store.
# Rarely (once in sixty runs here, with the machine under load) Wine ends the helper with SIGQUIT
# (status 131) right after the interrupted front end: its server's way of killing a process, not
# anything the helper or the tool does. The store is then started afresh, at most three times.
mkdir -p "$store_dir"
for attempt in 1 2 3; do
  rm -f "$store_dir/VeltrinBootTasks.cfg"
  "$wine64" "$bin/boottasks_save_helper.exe" 'C:\ProgramData\Veltrin\Veltrin Remedy Tool\Config\VeltrinBootTasks.cfg' \
    Earlier.Threat >/dev/null 2>&1
  status=$?
  [ $status -eq 131 ] || break
done
[ $status -eq 0 ] || fail "cannot store a pending task (status $status)"
printf '<?xml version="1.0"?>\n<veltrin><name>Test</name><logfile>%s</logfile><productcode>{00000000-0000-0000-0000-000000000000}</productcode><scan area="memory"/></veltrin>\n' \
  "Z:${dir//\//\\}\\run.log" > "$dir/config.xml"
interrupt_countdown "Restarting in 120 seconds" -reboot -uninstall -config "Z:${dir//\//\\}\\config.xml"
[ $code -eq 1 ] || fail "restart: exit code $code, expected 1"
[ $elapsed -lt 60 ] || fail "restart: the countdown was not cut short ($elapsed s)"
grep -q "A reboot is required to complete the cleanup from a previous scan" "$dir/out" || fail "restart: no pending report"
grep -q "Restarting in 120 seconds to complete cleanup" "$dir/out" || fail "restart: no countdown"
grep -q "Log file path" "$dir/out" && fail "restart: a scan ran although tasks were pending"
grep -q "Uninstall" "$dir/err" && fail "restart: the uninstall was not dropped"
"$wine64" reg query "$runonce" /v VeltrinRemedyTool 2>/dev/null | grep -q -- '-exit' || fail "restart: no run-once entry"
echo "ok: restart countdown stopped after ${elapsed}s; run-once entry written"
