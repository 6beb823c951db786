#!/usr/bin/env bash
# A threat file held open by a running process (others may read it, nobody may delete it) cannot
# be removed by the scan: it becomes a "DeleteFile" boot task, the boot components are installed,
# the run-once entry is written and the user is told to restart. Once the holder has ended, the
# restart's boot-time program removes the file and the logon run of the front end reports success.
source "$(dirname "$0")/road_support.sh"

plant_held_threat

# A second install of the same product is refused with a clear line.
road_install >"$road_out/install-again" && fail "a second install succeeded"
expect_line install-again "install: Veltrin Remedy Tool $road_product_code is already installed"

scan_needing_restart
[ -f "$(road_threat_file)" ] || fail "the file in use is gone before the restart"
tasks=$(boot_tasks)
[ "$tasks" = "EICAR-Test-File	DeleteFile	\\\\?\\$road_threat_win	-1" ] || fail "tasks before the restart: $tasks"
[ -f "$boot_program" ] || fail "the boot-time program is not in the system folder"
registry_value "$session_manager_key" BootExecute | grep -q -E '(^|\\0)PXRBootTasks($|\\0)' ||
  fail "no BootExecute entry"
[ "$(registry_value "$run_once_key" VeltrinRemedyTool)" = "\"$road_tool_win\\cli.exe\" -exit" ] ||
  fail "run-once entry: $(registry_value "$run_once_key" VeltrinRemedyTool)"

# The restart ends every program; the holder goes first, as at a real shutdown.
road_release
"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart 'restart: BootExecute "PXRBootTasks": ended with exit code 0'
[ -f "$(road_threat_file)" ] && fail "the file is still there after the restart"
expect_line logon "Results of last cleanup on reboot operation:"
expect_line logon "All operations completed successfully."
expect_no_text logon "Error occurred"
tasks=$(boot_tasks)
[ "$tasks" = "EICAR-Test-File	DeleteFile	\\\\?\\$road_threat_win	0" ] || fail "tasks after the restart: $tasks"
[ -z "$(registry_value "$run_once_key" VeltrinRemedyTool)" ] || fail "the run-once entry is still there"
pass
