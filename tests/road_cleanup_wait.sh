#!/usr/bin/env bash
# The clean-up service is still at work when the front end's logon run starts (here it waits for
# the save mutex, which another program holds for a while): the run waits for it, bounded, and
# reports the outcome once the service has ended, not the tasks as they were before.
source "$(dirname "$0")/road_support.sh"

plant_registry_threat
scan_needing_restart

cp "$ROAD_BUILD/bin/hold_mutex.exe" "$(road_temp_dir)/"
(cd "$WINEPREFIX/drive_c" && exec "$wine64" "$road_temp_win\\hold_mutex.exe" \
  'BootTasksControlSave{B6AF06AD-A508-40d1-AC46-35D32CE14D0A}' 15) </dev/null >"$road_out/mutex" 2>&1 &
mutex_holder=$!
deadline=$(( $(date +%s) + 30 ))
until grep -q holding "$road_out/mutex"; do
  kill -0 $mutex_holder 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ] || fail "cannot hold the save mutex"
  sleep 0.1
done
in_prefix sc start PXRCleanupService >/dev/null 2>&1 || fail "cannot start the clean-up service"

run_cli -exit
wait $mutex_holder
expect_line cli.out "Waiting for the cleanup on reboot to finish (PXRCleanupService, at most 300 seconds)."
expect_line cli.out "All operations completed successfully."
expect_no_text cli.out "A reboot is required"
# The service deletes its own entry as it ends; the service manager may take a moment.
deadline=$(( $(date +%s) + 30 ))
while in_prefix sc query PXRCleanupService >/dev/null 2>&1; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "the clean-up service is still registered"
  sleep 0.5
done
[ "$(boot_tasks | cut -f 4 | tr '\n' ' ')" = "0 0 0 " ] || fail "tasks after the service: $(boot_tasks)"
pass
