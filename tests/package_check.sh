#!/usr/bin/env bash
# tests/package_check.sh BUILD_ROOT: what can be checked of the packages without running them.
# The x86 programs cannot run on these machines (no 32-bit code runs here), so their build is
# checked from the outside: the DLLs export their fixed names undecorated, the x86 tool folder
# holds the 64-bit install helper and 32-bit everything else, only the product ships, and the x86
# package installs into the 32-bit program folder, registers its own product code and uninstalls
# (msiexec itself is 64-bit). Run by scripts/test after both builds, in a prefix of its own.
set -u
source "$(dirname "$0")/../scripts/common.sh"
root=${1:-$build_root}
objdump=x86_64-w64-mingw32-objdump  # reads both PE32 and PE32+
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The names other programs look up by name; a stdcall export of the i686 build would otherwise be
# decorated (_CRC32@8) and not found.
declare -A fixed_exports=(
  [control.dll]="CRC32 CRC32_n CRC32_1 kva_setk kva_init kva_sanitise kva_crypt kva_cbcenc
                 kva_cbcdec kva_isweak kvmaa_init kvmaa_byte kvmaa_buffer kvmaa_finalise32
                 kvmaa_finalise64 kvmaa_finalise2 CreateKelvotainer CreateKelvotainExtList
                 CreateKelvotainArchList"
  [lodisk.dll]="loDiskInit loDiskInitDev loDiskDeInit loDiskOpenFile loDiskFindNextFile
                loDiskStopNow loDiskGetFilePath loDiskReadFile loDiskGetLength loDiskSeekFile
                loDiskCloseFile"
  [qmxi.dll]="DllGetClassObject DllCanUnloadNow"
)

# The export names of a DLL, one a line.
exports_of() {
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n -E 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+(.*)$/\1/p'
}

# The machine a PE file is built for: i386 or x86-64.
machine_of() { "$objdump" -f "$1" | sed -n -E 's/.*file format pei-(i386|x86-64).*/\1/p'; }

for arch in x64 x86; do
  tool=$root/$arch/tool
  [ -d "$tool" ] || { fail "no tool folder $tool (scripts/build $arch makes it)"; continue; }
  for dll in "${!fixed_exports[@]}"; do
    file=$(find "$tool" -iname "$dll" -print -quit)
    [ -n "$file" ] || { fail "$arch: no $dll in the tool folder"; continue; }
    names=$(exports_of "$file")
    for name in ${fixed_exports[$dll]}; do
      grep -qxF "$name" <<<"$names" || fail "$arch: $dll does not export \"$name\""
    done
    decorated=$(grep -E '@[0-9]+$' <<<"$names" | grep -v '^_Z' || true)
    [ -z "$decorated" ] || fail "$arch: $dll exports decorated names: $(echo $decorated)"
  done
  # Authoring tools stay on the build machine.
  [ -z "$(find "$tool" -iname 'kelvowrite*')" ] || fail "$arch: the tool folder holds kelvowrite"
done

# The x86 folder: the install helper is 64-bit (it works for the 32-bit programs on 64-bit
# Windows); every other program and DLL is 32-bit.
tool=$root/x86/tool
if [ -d "$tool" ]; then
  while IFS= read -r -d '' file; do
    name=$(basename "$file")
    want=i386
    [ "${name,,}" = native.exe ] && want=x86-64
    got=$(machine_of "$file")
    [ "$got" = "$want" ] || fail "x86: $name is ${got:-not a PE file}, expected $want"
  done < <(find "$tool" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
fi

# The x86 package under the 64-bit msiexec.
msi=$root/x86/VeltrinRemedyTool.msi
code=$(sed -n -E 's|.*<productcode>([^<]*)</productcode>.*|\1|p' "$tool/config.xml" 2>/dev/null | head -n 1)
if [ ! -f "$msi" ] || [ -z "$code" ]; then
  fail "no x86 package or no product code in its config.xml"
else
  use_fresh_prefix "$root/package-check-prefix" || { echo "FAIL: no fresh prefix"; exit 1; }
  start_wine_session
  trap 'stop_wine_session; rm -rf "$WINEPREFIX"' EXIT
  folder="$WINEPREFIX/drive_c/Program Files (x86)/Veltrin Remedy Tool"
  cp "$msi" "$WINEPREFIX/drive_c/x86.msi"
  registered() {
    in_prefix reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code" \
        /reg:32 >/dev/null 2>&1
  }
  in_prefix msiexec /qn /i 'C:\x86.msi' >/dev/null 2>&1
  [ $? -eq 0 ] || fail "msiexec /i of the x86 package failed"
  [ -f "$folder/cli.exe" ] || fail "the x86 package did not install into C:\\Program Files (x86)\\Veltrin Remedy Tool"
  [ -e "$WINEPREFIX/drive_c/Program Files/Veltrin Remedy Tool" ] &&
    fail "the x86 package installed into the 64-bit program folder"
  registered || fail "the x86 package's product code $code is not registered"
  # Programs and Features shows the product's name, its publisher and its version.
  for expected in "DisplayName=Veltrin Remedy Tool" "Publisher=Veltrin" \
                  "DisplayVersion=$(project_version)"; do
    value=$(in_prefix reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code" \
              /v "${expected%%=*}" /reg:32 2>/dev/null | tr -d '\r' | sed -n -E "s/^    ${expected%%=*}    REG_SZ    //p")
    [ "$value" = "${expected#*=}" ] || fail "the x86 package's ${expected%%=*} is \"$value\", expected \"${expected#*=}\""
  done
  [ -z "$(find "$folder" -iname 'kelvowrite*' 2>/dev/null)" ] || fail "the x86 package holds kelvowrite"
  in_prefix msiexec /qn /x "$code" >/dev/null 2>&1
  [ $? -eq 0 ] || fail "msiexec /x $code failed"
  [ ! -e "$folder/cli.exe" ] || fail "msiexec /x left the x86 programs in place"
  registered && fail "the x86 product $code is still registered after msiexec /x"
fi

if [ $failures -gt 0 ]; then exit 1; fi
echo "ok: package checks"
