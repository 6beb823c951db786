#!/usr/bin/env bash
# "BootExecute" as many programs write it, with one terminating NUL instead of two, which Windows
# reads as the list it holds: the scan keeps the entry there, adds its own after it and installs
# everything the restart needs; the restart finishes the work.
source "$(dirname "$0")/road_support.sh"

# "autocheck autochk *" and one NUL, as UTF-16 bytes, in a .reg file that is itself UTF-16 (Wine
# reads the hex data of a narrow file as narrow text).
bytes=$(printf 'autocheck autochk *' | iconv -f ASCII -t UTF-16LE | od -An -tx1 -v | tr -s ' \n' ',,' | sed 's/^,//')00,00
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager]\r\n"BootExecute"=hex(7):%s\r\n' \
  "${bytes%,}" | iconv -f ASCII -t UTF-16 > "$(road_temp_dir)/one-nul.reg"
in_prefix reg import "$road_temp_win\\one-nul.reg" >/dev/null 2>&1 || fail "cannot import the one-NUL value"
# The stored bytes, from the export (Wine's reg query shows such a value cut short).
in_prefix reg export "$session_manager_key" "$road_temp_win\\exported.reg" /y >/dev/null 2>&1 || fail "cannot export"
stored=$(iconv -f UTF-16 -t UTF-8 "$(road_temp_dir)/exported.reg" | tr -d '\\\r\n ' |
  grep -o '"BootExecute"=hex(7):[0-9a-f,]*')
[ "$stored" = "\"BootExecute\"=hex(7):${bytes%,}" ] || fail "BootExecute before the scan: $stored"

plant_held_threat
scan_needing_restart
expect_no_text cli.err "Error"
[ "$(registry_value "$session_manager_key" BootExecute)" = 'autocheck autochk *\0PXRBootTasks' ] ||
  fail "BootExecute after the scan: $(registry_value "$session_manager_key" BootExecute)"
in_prefix sc query PXRCleanupService >/dev/null 2>&1 || fail "the clean-up service is not registered"
[ -n "$(registry_value "$run_once_key" VeltrinRemedyTool)" ] || fail "no run-once entry"

road_release
"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line restart 'restart: BootExecute "PXRBootTasks": ended with exit code 0'
[ -f "$(road_threat_file)" ] && fail "the file is still there after the restart"
expect_line logon "All operations completed successfully."
pass
