# The road of the tool on a fresh Wine machine, shared by scripts/demo and the end-to-end
# scenarios (tests/road_*.sh): the tool installed from its MSI, the test threat held open the way
# a running program holds its own image, and the wait for the tool's own uninstall.
# Sourced after scripts/common.sh; ROAD_BUILD names the x64 build folder (default build/x64).
# ROAD_TOOL_WIN installs the tool into another folder on drive C: than the package's own.
road_build=${ROAD_BUILD:-$build_root/x64}
road_msi=$road_build/VeltrinRemedyTool.msi
road_tool_win=${ROAD_TOOL_WIN:-'C:\Program Files\Veltrin Remedy Tool'}
road_tool_dir() { local path=${road_tool_win#C:\\}; echo "$WINEPREFIX/drive_c/${path//\\//}"; }
# The product code of a package's tool folder (the build writes it into its config.xml).
road_code_of() { sed -n -E 's|.*<productcode>([^<]*)</productcode>.*|\1|p' "$1/config.xml" 2>/dev/null; }
road_product_code=$(road_code_of "$road_build/tool")
# Helper programs and the package are copied here: without drive Z: a Windows program reaches
# nothing outside the prefix.
road_temp_win='C:\windows\temp'
road_temp_dir() { echo "$WINEPREFIX/drive_c/windows/temp"; }

# The uninstall entry of a product (Programs and Features): the key of the product code.
road_uninstall_key() { echo "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1"; }
# road_product_registered [CODE]: the product (the build's by default) is installed.
road_product_registered() {
  in_prefix reg query "$(road_uninstall_key "${1:-$road_product_code}")" >/dev/null 2>&1
}

# road_install [MSI [CODE [MSIEXEC OPTIONS]]]: installs the tool from its MSI (the build's by
# default), quietly, as an administrator would; a clear line when that cannot be done.
road_install() {
  local msi=${1:-$road_msi} product=${2:-$road_product_code}
  shift $(( $# < 2 ? $# : 2 ))
  if [ ! -f "$msi" ] || [ -z "$product" ]; then
    echo "install: no package at $msi (scripts/build x64 makes it)"
    return 1
  fi
  if road_product_registered "$product"; then
    echo "install: Veltrin Remedy Tool $product is already installed"
    return 1
  fi
  local folder=()
  [ -z "${ROAD_TOOL_WIN:-}" ] || folder=("INSTALLDIR=$road_tool_win")
  cp "$msi" "$(road_temp_dir)/VeltrinRemedyTool.msi"
  in_prefix msiexec /qn /i "$road_temp_win\\VeltrinRemedyTool.msi" "${folder[@]}" "$@" >/dev/null 2>&1
  local code=$?
  rm -f "$(road_temp_dir)/VeltrinRemedyTool.msi"
  if [ $code -ne 0 ]; then
    echo "install: msiexec /i ended with $code"
    return 1
  fi
  if ! road_product_registered "$product" || [ ! -f "$(road_tool_dir)/cli.exe" ]; then
    echo "install: msiexec ended with 0, but the tool is not in $road_tool_win"
    return 1
  fi
  echo "install: Veltrin Remedy Tool $product installed in $road_tool_win"
}

# Uninstalls the tool through the installer, as the tool itself does; a clear line when it is not
# installed.
road_uninstall() {
  if ! road_product_registered; then
    echo "uninstall: Veltrin Remedy Tool $road_product_code is not installed"
    return 1
  fi
  in_prefix msiexec /qb /x "$road_product_code" >/dev/null 2>&1
  local code=$?
  if [ $code -ne 0 ]; then
    echo "uninstall: msiexec /x ended with $code"
    return 1
  fi
  echo "uninstall: Veltrin Remedy Tool $road_product_code uninstalled"
}

# road_wait_uninstalled SECONDS: waits until the installer that the tool started has removed the
# tool folder and the product registration.
road_wait_uninstalled() {
  local deadline=$(( $(date +%s) + $1 ))
  while [ -e "$(road_tool_dir)" ] || road_product_registered; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "uninstall: the tool is still installed after $1 s"
      return 1
    fi
    sleep 1
  done
}

# The standard anti-virus test file, which the shipped engine knows as a threat, planted in the
# public downloads folder.
road_eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
road_threat_win='C:\users\Public\Downloads\EICAR.COM'
road_threat_file() { echo "$WINEPREFIX/drive_c/users/Public/Downloads/EICAR.COM"; }
road_plant_threat() {
  mkdir -p "$(dirname "$(road_threat_file)")"
  printf '%s' "$road_eicar" > "$(road_threat_file)"
}

# road_hold WINDOWS_PATH: a process keeps the file open, readable by others, not deletable, until
# road_release or the shutdown of the session ends it. Sets road_holder.
road_hold() {
  local ready; ready=$(mktemp)
  cp "$road_build/bin/hold_file.exe" "$(road_temp_dir)/"
  (cd "$WINEPREFIX/drive_c" && exec "$wine64" "$road_temp_win\\hold_file.exe" "$1") </dev/null >"$ready" 2>&1 &
  road_holder=$!
  local deadline=$(( $(date +%s) + 30 ))
  until grep -q holding "$ready"; do
    if ! kill -0 $road_holder 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
      echo "hold: cannot hold $1 open: $(cat "$ready")"
      rm -f "$ready"
      return 1
    fi
    sleep 0.1
  done
  rm -f "$ready"
}
road_release() {
  [ -n "${road_holder:-}" ] || return 0
  kill "$road_holder" 2>/dev/null || true
  wait "$road_holder" 2>/dev/null || true
  road_holder=
}
