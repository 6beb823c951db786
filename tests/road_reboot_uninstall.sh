#!/usr/bin/env bash
# -reboot -uninstall: Ctrl+C at the first dot of the 120-second restart countdown ends the run with
# 1, without a restart and without the uninstall. A second run reports the pending tasks, lets the
# countdown run out and asks Windows to restart; after the restart the logon run reports the
# outcome and uninstalls the tool through the installer: the installed folder and the product
# registration are gone, and with them everything else of the tool: its keys, data folders and
# BootExecute entry; a later restart runs nothing of it. This scenario waits through the whole
# countdown.
source "$(dirname "$0")/road_support.sh"

plant_held_threat

# Wine's process trace of the front end shows the restart request: ExitWindowsEx hands over to
# wineboot.
restart_request='wineboot.exe --end-session'
traced=-all,+process

# The first dot of the countdown is the moment to stop it.
WINEDEBUG=$traced start_cli -reboot -uninstall
deadline=$(( $(date +%s) + 300 ))
until tr -d '\r' < "$road_out/cli.out" | grep -q '^Restarting in 120 seconds to complete cleanup$' &&
      [ "$(tail -c 1 "$road_out/cli.out")" = . ]; do
  [ "$(date +%s)" -lt "$deadline" ] && kill -0 $cli_pid 2>/dev/null || fail "no restart countdown"
  sleep 0.1
done
kill -INT $cli_pid
stopped=$(date +%s)
wait $cli_pid
cli_code=$?
[ $cli_code -eq 1 ] || fail "stopped countdown: exit code $cli_code, expected 1"
[ $(( $(date +%s) - stopped )) -lt 10 ] || fail "the countdown was not cut short"
expect_line cli.out "The computer must be restarted in order to complete the cleanup."
expect_no_text cli.err "Uninstalling"
expect_no_text cli.err "Error: failed to restart computer"
expect_no_text cli.err "$restart_request"
[ "$(boot_tasks)" = "EICAR-Test-File	DeleteFile	\\\\?\\$road_threat_win	-1" ] || fail "tasks: $(boot_tasks)"
[ "$(registry_value "$run_once_key" VeltrinRemedyTool)" = "\"$road_tool_win\\cli.exe\" -exit \"-reboot\" \"-uninstall\"" ] ||
  fail "run-once entry: $(registry_value "$run_once_key" VeltrinRemedyTool)"

# The second run finds the tasks pending: no scan, the countdown runs out, the restart request.
WINEDEBUG=$traced run_cli -reboot -uninstall
[ $cli_code -eq 0 ] || fail "full countdown: exit code $cli_code, expected 0"
expect_line cli.out "A reboot is required to complete the cleanup from a previous scan."
expect_line cli.out "Restarting in 120 seconds to complete cleanup"
expect_line cli.out "$(printf '.%.0s' $(seq 120))"
expect_no_text cli.err "Error: failed to restart computer"
expect_no_text cli.err "Uninstalling"
tr -d '\r' < "$road_out/cli.err" | grep -qF "$restart_request" || fail "no restart request"

road_release
"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart 'restart: BootExecute "PXRBootTasks": ended with exit code 0'
expect_line logon "Results of last cleanup on reboot operation:"
expect_line logon "All operations completed successfully."
expect_line logon "Uninstalling Veltrin Remedy Tool."
road_wait_uninstalled 120 >"$road_out/uninstall" || fail "$(cat "$road_out/uninstall")"
[ -f "$(road_threat_file)" ] && fail "the file is still there after the restart"
[ -z "$(boot_tasks)" ] || fail "tasks after the uninstall: $(boot_tasks)"
# The tool removed itself: nothing of it stays, and the next restart runs nothing of it.
expect_nothing_left
"$top/scripts/restart" "$road_out/logon-after" >"$road_out/restart-after" || fail "scripts/restart failed"
expect_no_text restart-after PXRBootTasks
expect_line restart-after "restart: services: no PXRCleanupService to wait for"
expect_line restart-after "restart: logon: HKCU RunOnce has no entries"
pass
