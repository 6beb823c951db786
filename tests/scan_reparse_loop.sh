#!/usr/bin/env bash
# A link loop met by a scan that follows links: a folder holding a link to itself ("s" -> ".").
# Windows programs cannot make such a link under Wine, so it is made here, on the Linux side,
# where Wine shows it as a reparse point. Every file is scanned once, and the run ends as usual.
# Runs in the Wine session that scripts/test started.
set -u
bin=$1
wine64=/usr/lib/wine/wine64
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; echo "--- out"; cat "$dir/out"; echo "--- err"; cat "$dir/err"; exit 1; }

mkdir -p "$dir/tool" "$dir/loop/sub"
cp "$bin/cli.exe" "$bin/control.dll" "$bin/lodisk.dll" "$bin/qmxi-test/qmxi.dll" "$bin/qmxi-test/qmxi.dat" "$dir/tool/"
printf 'VELTRIN-TEST-FRAGMENT' > "$dir/loop/sub/frag.com"
ln -s . "$dir/loop/s"
ln -s .. "$dir/loop/sub/up"
windows_dir="Z:${dir//\//\\}"
printf '<?xml version="1.0"?>\n<veltrin><name>Test</name><logfile>%s</logfile><options followreparse="on"/><scan area="file">%s</scan></veltrin>\n' \
  "$windows_dir\\run.log" "$windows_dir\\loop" > "$dir/tool/config.xml"

(cd "$dir/tool" && timeout 120 "$wine64" cli.exe -preview >"$dir/out" 2>"$dir/err")
code=$?
[ $code -eq 0 ] || fail "exit code $code"
found=$(grep -c "found in file .*frag\.com" "$dir/out")
[ "$found" -eq 1 ] || fail "the file behind the link loop was reported $found times"
grep -qF "found in file $windows_dir\\loop\\sub\\frag.com" "$dir/out" || fail "not found by its own path"
grep -q "Scan completed\." "$dir/out" || fail "the run did not end as usual"
echo "ok: the file behind two link loops was scanned once"
