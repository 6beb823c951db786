#!/usr/bin/env bash
# The task store held open by another program across a restart: the clean-up service tries for a
# while, logs that it cannot read the store and keeps itself and the boot components; at the next
# restart, with the store free, it does the work and removes itself. (The holder starts as the
# first BootExecute entry, so that it lives through the restart's service stage.)
source "$(dirname "$0")/road_support.sh"

plant_registry_threat
scan_needing_restart
store_win='C:\ProgramData\Veltrin\Veltrin Remedy Tool\Config\VeltrinBootTasks.cfg'
boot_execute=$(registry_value "$session_manager_key" BootExecute)
cp "$ROAD_BUILD/bin/hold_file.exe" "$WINEPREFIX/drive_c/windows/system32/" || fail "no hold_file.exe"
in_prefix reg add "$session_manager_key" /v BootExecute /t REG_MULTI_SZ \
  /d "hold_file -detach $store_win\\0$boot_execute" /f >/dev/null || fail "cannot add the holder"

"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart "restart: BootExecute \"hold_file -detach $store_win\": ended with exit code 0"
expect_line restart "restart: services: PXRCleanupService has ended"
service_log
grep -qF "Cannot read the task store (32: " "$road_out/service.log" || fail "no line for the held store"
expect_line service.log "Tasks are still pending: the boot task components and the service stay for the next start"
expect_no_text service.log "Delete key"
key_exists 'HKCU\Software\VeltrinTest\Startup' || fail "the key went although the store could not be read"
in_prefix sc query PXRCleanupService >/dev/null 2>&1 || fail "the clean-up service removed itself"
[ -f "$boot_program" ] || fail "the boot-time program was removed"

# The holder goes with the session; its entry goes too, so the next restart finds the store free.
in_prefix reg add "$session_manager_key" /v BootExecute /t REG_MULTI_SZ /d "$boot_execute" /f >/dev/null ||
  fail "cannot remove the holder"
"$top/scripts/restart" "$road_out/logon2" >"$road_out/restart2" || fail "the second scripts/restart failed"
expect_line restart2 "restart: services: PXRCleanupService has ended"
service_log
expect_line service.log "Delete key 'HKCU\\Software\\VeltrinTest\\Startup' [SUCCESS]"
key_exists 'HKCU\Software\VeltrinTest\Startup' && fail "the key is still there after the second restart"
[ "$(boot_tasks | cut -f 4 | tr '\n' ' ')" = "0 0 0 " ] || fail "tasks after the second restart: $(boot_tasks)"
expect_service_gone
[ -f "$boot_program" ] && fail "the boot-time program stayed after the work was done"
pass
