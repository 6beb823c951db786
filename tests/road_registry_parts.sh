#!/usr/bin/env bash
# A threat with registry parts that can only go at the restart (a key, a value, a value to set):
# the scan saves them as tasks; after the restart the clean-up service has done each, logged each
# and removed itself, and the logon run of the front end reports success.
source "$(dirname "$0")/road_support.sh"

plant_registry_threat
scan_needing_restart
[ -f "$registry_threat_file" ] && fail "the infected file did not go at once"
tasks=$(boot_tasks)
[ "$tasks" = "Test.RegistryAtRestart	DeleteKey	HKCU\\Software\\VeltrinTest\\Startup	-1
Test.RegistryAtRestart	DeleteKeyValue	HKCU\\Software\\VeltrinTest\\Run\\loader	-1
Test.RegistryAtRestart	SetKeyValueString	HKCU\\Software\\VeltrinTest\\Settings\\Start Page	-1" ] ||
  fail "tasks before the restart: $tasks"
key_exists 'HKCU\Software\VeltrinTest\Startup' || fail "the key went before the restart"
in_prefix sc query PXRCleanupService >/dev/null 2>&1 || fail "the clean-up service is not registered"

"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart "restart: services: PXRCleanupService started"
expect_line restart "restart: services: PXRCleanupService has ended"
key_exists 'HKCU\Software\VeltrinTest\Startup' && fail "the key is still there"
[ -z "$(registry_value 'HKCU\Software\VeltrinTest\Run' loader)" ] || fail "the value is still there"
[ "$(registry_value 'HKCU\Software\VeltrinTest\Run' other)" = 'C:\other.exe' ] || fail "the value beside it went too"
[ "$(registry_value 'HKCU\Software\VeltrinTest\Settings' 'Start Page')" = about:blank ] || fail "the value was not set"
service_log
expect_line service.log "Delete key 'HKCU\\Software\\VeltrinTest\\Startup' [SUCCESS]"
expect_line service.log "Delete key value 'HKCU\\Software\\VeltrinTest\\Run\\loader' [SUCCESS]"
expect_line service.log "Modify key value 'HKCU\\Software\\VeltrinTest\\Settings\\Start Page' [SUCCESS]"
expect_service_gone
[ -f "$boot_program" ] && fail "the clean-up service left the boot-time program in the system folder"
[ "$(boot_tasks | cut -f 4 | tr '\n' ' ')" = "0 0 0 " ] || fail "tasks after the restart: $(boot_tasks)"
expect_line logon "Results of last cleanup on reboot operation:"
expect_line logon "All operations completed successfully."
pass
