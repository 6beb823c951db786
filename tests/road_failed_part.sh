#!/usr/bin/env bash
# A registry part that fails at the restart: the key of the value to set is gone by then. The
# clean-up service logs the failure and keeps its code; the report after the restart shows the
# part with its error text and its command and location, and no success line.
source "$(dirname "$0")/road_support.sh"

plant_registry_threat
scan_needing_restart
in_prefix reg delete 'HKCU\Software\VeltrinTest\Settings' /f >/dev/null || fail "cannot delete the key"

"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart "restart: services: PXRCleanupService has ended"
key_exists 'HKCU\Software\VeltrinTest\Settings' && fail "the key of the value to set was created"
service_log
expect_line service.log "Modify key value 'HKCU\\Software\\VeltrinTest\\Settings\\Start Page' [FAILURE] 2 "
expect_line service.log "Delete key 'HKCU\\Software\\VeltrinTest\\Startup' [SUCCESS]"
expect_service_gone
[ "$(boot_tasks | cut -f 3,4 | tr '\n\t' '| ')" = "HKCU\\Software\\VeltrinTest\\Startup 0|HKCU\\Software\\VeltrinTest\\Run\\loader 0|HKCU\\Software\\VeltrinTest\\Settings\\Start Page 2|" ] ||
  fail "tasks after the restart: $(boot_tasks)"
expect_line logon "Results of last cleanup on reboot operation:"
expect_line logon "Error occurred while cleaning up Test.RegistryAtRestart:"
tr -d '\r' < "$road_out/logon" | grep -A 1 -x "Error occurred while cleaning up Test.RegistryAtRestart:" |
  tail -n 1 | grep -q -E '^2: .+' || fail "no error text of code 2 after the error line"
expect_line logon "SetKeyValueString HKCU\\Software\\VeltrinTest\\Settings\\Start Page"
expect_no_text logon "All operations completed successfully."
pass
