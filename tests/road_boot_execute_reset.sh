#!/usr/bin/env bash
# Another program resets "BootExecute" to Windows' default after the scan saved a file task: the
# next run of the front end finds the pending task without the entry that runs it, puts the entry
# back the way the scan installs it and asks for the restart; one restart then finishes the work.
source "$(dirname "$0")/road_support.sh"

plant_held_threat
scan_needing_restart
in_prefix reg add "$session_manager_key" /v BootExecute /t REG_MULTI_SZ /d 'autocheck autochk *' /f >/dev/null ||
  fail "cannot reset BootExecute"

run_cli
expect_line cli.out "Put back what carries out the pending boot tasks at the restart: the BootExecute entry."
expect_line cli.out "A reboot is required to complete the cleanup from a previous scan."
[ "$(registry_value "$session_manager_key" BootExecute)" = 'autocheck autochk *\0PXRBootTasks' ] ||
  fail "BootExecute after the repair: $(registry_value "$session_manager_key" BootExecute)"

road_release
"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart 'restart: BootExecute "PXRBootTasks": ended with exit code 0'
[ -f "$(road_threat_file)" ] && fail "the file is still there after the restart"
expect_line logon "All operations completed successfully."
[ "$(boot_tasks | cut -f 4)" = 0 ] || fail "tasks after the restart: $(boot_tasks)"
pass
