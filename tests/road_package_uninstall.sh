#!/usr/bin/env bash
# The package removed from outside the tool while a restart is pending: a scan leaves a held file
# for the restart (boot-time program, BootExecute entry, clean-up service, task store, run-once
# entry), then an administrator runs msiexec /x. The package's uninstall takes all of that away
# with the tool's files; the two restarts that follow run nothing of the tool.
source "$(dirname "$0")/road_support.sh"

plant_held_threat
scan_needing_restart
[ -f "$boot_program" ] || fail "the scan did not install the boot-time program"
in_prefix sc query PXRCleanupService >/dev/null 2>&1 || fail "the scan did not register the clean-up service"
[ -n "$(registry_value "$run_once_key" VeltrinRemedyTool)" ] || fail "the scan wrote no run-once entry"

road_uninstall >"$road_out/uninstall" || fail "$(cat "$road_out/uninstall")"
expect_nothing_left

road_release
for restart in 1 2; do
  "$top/scripts/restart" "$road_out/logon-$restart" >"$road_out/restart-$restart" || fail "scripts/restart failed"
  expect_no_text restart-$restart PXRBootTasks
  expect_line restart-$restart "restart: services: no PXRCleanupService to wait for"
  expect_line restart-$restart "restart: logon: HKCU RunOnce has no entries"
  [ -s "$road_out/logon-$restart" ] && fail "a logon program of the tool ran: $(cat "$road_out/logon-$restart")"
done
# Nothing ran at the restarts: the threat that the scan left for them is still there.
[ -f "$(road_threat_file)" ] || fail "the held file went, so something of the tool ran at a restart"
expect_nothing_left
pass
