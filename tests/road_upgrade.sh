#!/usr/bin/env bash
# The package as administrators deploy it. An older version (the same tool folder packed as
# 0.0.1, with one file of its own) installs with a verbose log and shows in Programs and Features
# with its publisher, name and version. The build's package installs over it: one product stays
# registered, with the new version, files and product code (which the installed config.xml names).
# The road runs from the upgraded folder, and the tool's own uninstall, with the product code the
# upgrade wrote, removes it all. (The refusal of an older package is not checked: Wine's installer
# loses the newer product's upgrade-code registration when the upgrade removes the older one.)
road_install_first=0
source "$(dirname "$0")/road_support.sh"

old_version=0.0.1
new_version=$(project_version)
[ "$(printf '%s\n' "$old_version" "$new_version" | sort -V | head -n 1)" = "$old_version" ] &&
  [ "$old_version" != "$new_version" ] || fail "the project's version $new_version is not above $old_version"

old=$road_out/old-build
mkdir -p "$old"
cp -a "$ROAD_BUILD/tool" "$old/tool"
echo "a file of the older version only" > "$old/tool/old-only.txt"
"$top/packaging/make-msi" x64 "$old" $old_version >"$road_out/make-msi" 2>&1 || fail "packaging/make-msi failed"
old_code=$(road_code_of "$old/tool")
[ -n "$old_code" ] && [ "$old_code" != "$road_product_code" ] || fail "the older package has the product code $old_code"

# Programs and Features: "name<TAB>publisher<TAB>version" of a product's uninstall entry.
arp_entry() {
  local key; key=$(road_uninstall_key "$1")
  printf '%s\t%s\t%s' "$(registry_value "$key" DisplayName)" "$(registry_value "$key" Publisher)" \
    "$(registry_value "$key" DisplayVersion)"
}
# The products registered under the tool's name.
tool_products() {
  in_prefix reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | tr -d '\r' |
    grep -c -E '^    DisplayName    REG_SZ    Veltrin Remedy Tool$'
}

road_install "$old/VeltrinRemedyTool.msi" "$old_code" '/l*v' 'C:\windows\temp\install.log' >"$road_out/install-old" ||
  fail "$(cat "$road_out/install-old")"
log=$(road_temp_dir)/install.log
[ -s "$log" ] || fail "msiexec /l*v wrote no log"
grep -q -a "$old_code" "$log" ||
  fail "the verbose log does not name the product $old_code"
[ "$(arp_entry "$old_code")" = "Veltrin Remedy Tool	Veltrin	$old_version" ] ||
  fail "Programs and Features shows \"$(arp_entry "$old_code")\""
[ -f "$(road_tool_dir)/old-only.txt" ] || fail "the older version's own file is not installed"

road_install >"$road_out/install-new" || fail "$(cat "$road_out/install-new")"
road_product_registered "$old_code" && fail "the older version $old_code is still registered"
[ "$(tool_products)" = 1 ] || fail "$(tool_products) products are registered under the tool's name"
[ "$(arp_entry "$road_product_code")" = "Veltrin Remedy Tool	Veltrin	$new_version" ] ||
  fail "Programs and Features shows \"$(arp_entry "$road_product_code")\""
[ -e "$(road_tool_dir)/old-only.txt" ] && fail "the older version's own file stayed"
[ "$(road_code_of "$(road_tool_dir)")" = "$road_product_code" ] ||
  fail "the installed config.xml names $(road_code_of "$(road_tool_dir)")"

plant_held_threat
scan_needing_restart -uninstall
road_release
"$top/scripts/restart" "$road_out/logon" >"$road_out/restart" || fail "scripts/restart failed"
expect_line logon "All operations completed successfully."
expect_line logon "Uninstalling Veltrin Remedy Tool."
road_wait_uninstalled 120 >"$road_out/uninstall" || fail "$(cat "$road_out/uninstall")"
[ -f "$(road_threat_file)" ] && fail "the file is still there after the restart"
expect_nothing_left
pass
