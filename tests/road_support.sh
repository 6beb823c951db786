# Shared by the end-to-end scenarios tests/road_*.sh, each run by ctest as
#   bash tests/road_<name>.sh BUILD_DIR
# with BUILD_DIR the x64 build folder (its tool folder and MSI come from scripts/build). Each
# scenario gets a fresh copy of the ready prefix and a Wine session of its own, installs the tool
# from the MSI and runs it from the installed folder. The prefix is kept when the scenario fails.
set -u
ROAD_BUILD=$1
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
source "$top/scripts/road.sh"

road_name=$(basename "$0" .sh)
road_out=$(mktemp -d)
road_passed=0
road_finish() {
  road_release
  stop_wine_session
  if [ $road_passed = 1 ]; then
    rm -rf "$WINEPREFIX"
  else
    echo "the prefix of the failed scenario stays in $WINEPREFIX"
  fi
  rm -rf "$road_out"
}
use_fresh_prefix "$build_root/road/$road_name" || { echo "FAIL: no fresh prefix"; exit 1; }
start_wine_session
trap road_finish EXIT
road_holder=

# A failed check: the message, then what the programs printed.
fail() {
  echo "FAIL: $*"
  for file in "$road_out"/*; do
    [ -f "$file" ] || continue
    echo "--- $(basename "$file")"
    tr -d '\r' < "$file"
  done
  exit 1
}
pass() {
  road_passed=1
  echo "ok: $road_name in ${SECONDS} s"
}

# expect_line FILE LINE: FILE holds LINE as a whole line (carriage returns aside).
expect_line() { tr -d '\r' < "$road_out/$1" | grep -qxF -- "$2" || fail "$1 has no line \"$2\""; }
expect_no_text() { ! tr -d '\r' < "$road_out/$1" | grep -qF -- "$2" || fail "$1 holds \"$2\""; }

# start_cli ARGS: the front end from its installed folder, as an administrator starts it there;
# output in cli.out and cli.err, its process in cli_pid. run_cli ARGS also waits for its end and
# sets cli_code.
start_cli() {
  (cd "$(road_tool_dir)" && exec "$wine64" cli.exe "$@") </dev/null >"$road_out/cli.out" 2>"$road_out/cli.err" &
  cli_pid=$!
}
run_cli() {
  start_cli "$@"
  wait $cli_pid
  cli_code=$?
}

# A scan that leaves tasks for the restart: the boot components installed, the user told.
scan_needing_restart() {
  run_cli "$@"
  [ $cli_code -eq 0 ] || fail "scan: exit code $cli_code, expected 0"
  expect_line cli.out "The computer must be restarted in order to complete the cleanup."
  expect_line cli.err "Installed boot task components."
}

# The tasks of the store, one "threat<TAB>command<TAB>location<TAB>status" line each.
boot_tasks() {
  cp "$ROAD_BUILD/bin/list_boot_tasks.exe" "$(road_temp_dir)/"
  in_prefix "$road_temp_win\\list_boot_tasks.exe" | tr -d '\r'
}
registry_value() { in_prefix reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n -E "s/^    $2    REG_[A-Z_]+    ?//p"; }
key_exists() { in_prefix reg query "$1" >/dev/null 2>&1; }

run_once_key='HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce'
session_manager_key='HKLM\System\CurrentControlSet\Control\Session Manager'
boot_program=$WINEPREFIX/drive_c/windows/system32/PXRBootTasks.exe

# The test threat, held open so that the scan cannot remove it.
plant_held_threat() {
  road_plant_threat
  road_hold "$road_threat_win" >"$road_out/hold" || fail "$(cat "$road_out/hold")"
}

# A threat whose registry parts only go at the restart: its file in the public downloads folder,
# a key, a value beside others, and a value that it changed. The engine's test definitions, which
# know it, go beside the installed engine in place of the shipped ones.
registry_threat_file=$WINEPREFIX/drive_c/users/Public/Downloads/loader.com
plant_registry_threat() {
  cp "$ROAD_BUILD/bin/qmxi-test/qmxi.dat" "$(road_tool_dir)/qmxi.dat" || fail "no test definitions"
  mkdir -p "$(dirname "$registry_threat_file")"
  printf 'VELTRIN-TEST-REGISTRY-AT-RESTART' > "$registry_threat_file"
  # One import for the three keys (one program started, not four); what reg printed, and its
  # exit code, go with a failure: reg writes its errors to standard output.
  printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_CURRENT_USER\Software\VeltrinTest\Startup]' '"loader"="1"' '' \
    '[HKEY_CURRENT_USER\Software\VeltrinTest\Run]' \
    '"loader"="C:\\users\\Public\\Downloads\\loader.com"' '"other"="C:\\other.exe"' '' \
    '[HKEY_CURRENT_USER\Software\VeltrinTest\Settings]' '"Start Page"="http://hijacked.example/"' \
    >"$(road_temp_dir)/registry-threat.reg"
  in_prefix reg import "$road_temp_win\\registry-threat.reg" >"$road_out/plant" 2>&1 ||
    fail "cannot plant the registry parts (reg import ended with $?)"
  rm -f "$(road_temp_dir)/registry-threat.reg" "$road_out/plant"
}

# The clean-up service's log (UTF-16) as service.log.
service_log() {
  local log="$WINEPREFIX/drive_c/ProgramData/Veltrin/Veltrin Remedy Tool/Logs/VeltrinBootTasks.txt"
  [ -f "$log" ] || fail "the clean-up service wrote no log"
  iconv -f UTF-16LE -t UTF-8 "$log" > "$road_out/service.log"
}
expect_service_gone() {
  in_prefix sc query PXRCleanupService >/dev/null 2>&1 && fail "the clean-up service is still registered"
  return 0
}

# Nothing of the tool is left on the machine: its folder and product registration, its services,
# the boot-time program and its BootExecute entry, the run-once entry, the task stores, its
# registry keys and data folders.
expect_nothing_left() {
  [ -e "$(road_tool_dir)" ] && fail "the tool folder is still there"
  road_product_registered && fail "the product is still registered"
  for service in PXRCleanupService PXRBootDriver VeltrinRemedyTool; do
    in_prefix sc query $service >/dev/null 2>&1 && fail "the service $service is still registered"
  done
  [ -f "$boot_program" ] && fail "the boot-time program is still in the system folder"
  registry_value "$session_manager_key" BootExecute | grep -q PXRBootTasks &&
    fail "BootExecute still names PXRBootTasks: $(registry_value "$session_manager_key" BootExecute)"
  [ -n "$(registry_value "$run_once_key" VeltrinRemedyTool)" ] && fail "the run-once entry is still there"
  for key in 'HKLM\SOFTWARE\Veltrin\RemedyTool' 'HKLM\SYSTEM\CurrentControlSet\Services\PXRService\Configuration'; do
    key_exists "$key" && fail "the key $key is still there"
  done
  [ -e "$WINEPREFIX/drive_c/ProgramData/Veltrin/Veltrin Remedy Tool" ] && fail "the tool's data folder is still there"
  return 0
}

# A scenario that installs the tool itself sets road_install_first=0 before sourcing this file.
if [ "${road_install_first:-1}" = 1 ]; then
  road_install >"$road_out/install" || fail "$(cat "$road_out/install")"
fi
