#!/usr/bin/env bash
# The tool installed in a folder whose name is not ASCII ("C:\Tést 日本\tool"): the scan leaves a
# held file for the restart, and the restart runs the run-once entry that names the front end in
# that folder, so the logon run reports the outcome.
# The names reach Wine as UTF-8 whatever the locale of the caller.
export LC_ALL=C.UTF-8
ROAD_TOOL_WIN='C:\Tést 日本\tool'
source "$(dirname "$0")/road_support.sh"

plant_held_threat
scan_needing_restart

road_release
"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart 'restart: BootExecute "PXRBootTasks": ended with exit code 0'
expect_line restart "restart: logon: HKCU RunOnce \"VeltrinRemedyTool\": \"$road_tool_win\\cli.exe\" -exit"
expect_no_text restart "names a program that is not there"
expect_line restart "restart: logon: HKCU RunOnce"
expect_line logon "Results of last cleanup on reboot operation:"
expect_line logon "All operations completed successfully."
[ -f "$(road_threat_file)" ] && fail "the file is still there after the restart"
pass
