#!/usr/bin/env bash
# -reset after a scan that saved tasks: the pending tasks and the boot components go, so the
# restart does nothing: the file stays. Then the package is removed with msiexec /x, and a second
# removal says that the tool is not installed.
source "$(dirname "$0")/road_support.sh"

plant_held_threat
scan_needing_restart
road_release

run_cli -reset -exit
[ $cli_code -eq 0 ] || fail "reset: exit code $cli_code, expected 0"
expect_line cli.out "Resetting pending boot tasks."
expect_no_text cli.out "Results of last cleanup"
[ -z "$(boot_tasks)" ] || fail "tasks after the reset: $(boot_tasks)"
[ -f "$boot_program" ] && fail "the boot-time program is still in the system folder"
in_prefix sc query PXRCleanupService >/dev/null 2>&1 && fail "the clean-up service is still registered"

# The BootExecute entry stays (nothing removes it); its program is gone, and the restart says so.
"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart 'restart: BootExecute "PXRBootTasks" names a program that is not there: C:\windows\system32\PXRBootTasks.exe'
expect_line restart "restart: services: no PXRCleanupService to wait for"
[ -f "$(road_threat_file)" ] || fail "the file went although the tasks were reset"
expect_no_text logon "Results of last cleanup"
expect_no_text logon "Error"

road_uninstall >"$road_out/uninstall" || fail "$(cat "$road_out/uninstall")"
[ -e "$(road_tool_dir)" ] && fail "the installed folder is still there after msiexec /x"
road_uninstall >"$road_out/uninstall-again" && fail "a second uninstall succeeded"
expect_line uninstall-again "uninstall: Veltrin Remedy Tool $road_product_code is not installed"
pass
