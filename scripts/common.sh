# Shared by the scripts: paths and the Wine session of the project's prefix.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# VELTRIN_BUILD moves every build and prefix elsewhere (parallel work on one checkout).
build_root=${VELTRIN_BUILD:-$top/build}
wine64=/usr/lib/wine/wine64
# Debian's wine64 package keeps the server beside wine64, off the PATH.
wineserver=/usr/lib/wine/wineserver
# Third-party sources fetched by scripts/setup, outside git.
cache=${VELTRIN_CACHE:-/var/cache/veltrin-build}
# The version of the product as major.minor.build, from its one place, the project line of
# CMakeLists.txt (the installer compares only these three fields).
project_version() {
  sed -n -E 's/^project\(VeltrinRemedyTool VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$top/CMakeLists.txt"
}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$build_root/wineprefix}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# A ready prefix, made once and kept; wineboot --init is the slow part.
ensure_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    # A server that is not persistent, so that it ends (and saves the registry) once the
    # initialisation is done; -w waits for that.
    "$wine64" wineboot --init </dev/null >/dev/null 2>&1
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  fi
}

# The wineserver holds open the streams of whoever started it, so a session is always started
# here with every stream on /dev/null, and stopped on the way out.
start_wine_session() {
  ensure_prefix
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$wine64" wineboot </dev/null >/dev/null 2>&1 || true
}
stop_wine_session() {
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
}

# The starting point of the end-to-end scenarios and of the demo: a prefix no test runs in, made
# once, without drive Z: (the whole host file system) so that a scan of the local drives stays
# inside the prefix. A marker file says that its initialisation has finished.
ready_prefix=$build_root/ready-prefix
ensure_ready_prefix() {
  mkdir -p "$build_root"
  (
    flock 9
    if [ ! -f "$ready_prefix/.ready" ]; then
      rm -rf "$ready_prefix"
      mkdir -p "$ready_prefix"
      WINEPREFIX=$ready_prefix "$wine64" wineboot --init </dev/null >/dev/null 2>&1
      WINEPREFIX=$ready_prefix "$wineserver" -w </dev/null >/dev/null 2>&1 || true
      rm -f "$ready_prefix/dosdevices/z:"
      touch "$ready_prefix/.ready"
    fi
  ) 9>"$build_root/ready-prefix.lock"
}

# use_fresh_prefix DIR: DIR becomes a new copy of the ready prefix and this script's WINEPREFIX.
use_fresh_prefix() {
  ensure_ready_prefix
  rm -rf "$1"
  mkdir -p "$(dirname "$1")"
  cp -a "$ready_prefix" "$1" || return 1
  rm -f "$1/.ready"
  export WINEPREFIX=$1
}

# in_prefix PROGRAM [ARGS]: a Windows program in the running session, started in C:\ of the
# prefix (without drive Z: Wine cannot map a current folder outside it), input from /dev/null.
in_prefix() { (cd "$WINEPREFIX/drive_c" && exec "$wine64" "$@") </dev/null; }
