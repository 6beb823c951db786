#!/usr/bin/env bash
# Ctrl+C in the front end while the scan runs in the scan service, driven from the Linux side
# (Wine turns SIGINT into the console's Ctrl+C event). Runs in the Wine session that scripts/test
# started. The front end stops the service; the service's scan ends early and its closing lines
# still reach the front end once; the service is gone afterwards.
set -u
bin=$1
wine64=/usr/lib/wine/wine64
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  "$wine64" sc stop VeltrinRemedyTool >/dev/null 2>&1
  "$wine64" sc delete VeltrinRemedyTool >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- out"; cat "$dir/out"; echo "--- err"; tr '\r' '\n' < "$dir/err" | grep -v '^.$'; exit 1; }

mkdir "$dir/tool"
cp "$bin/cli.exe" "$bin/service.sys" "$bin/control.dll" "$bin/lodisk.dll" "$bin/qmxi-test/qmxi.dll" \
   "$bin/qmxi-test/qmxi.dat" "$dir/tool/" || fail "cannot assemble the tool folder"
# Many passes over the Windows folder: far longer than the test waits.
printf '<?xml version="1.0"?>\n<veltrin><name>Test</name><logfile>%s</logfile><options service="yes" all="yes" repeat="100"/><scan area="file">C:\\windows</scan></veltrin>\n' \
  "Z:${dir//\//\\}\\run.log" > "$dir/tool/config.xml"

start=$(date +%s)
(cd "$dir/tool" && exec "$wine64" cli.exe >"$dir/out" 2>"$dir/err") &
pid=$!
# The spinner turns once the service's progress comes through the pipe.
for _ in $(seq 300); do
  [ -s "$dir/err" ] && break
  sleep 0.1
done
[ -s "$dir/err" ] || fail "no progress from the service"
sleep 1
kill -INT $pid
wait $pid
code=$?
pid=
elapsed=$(( $(date +%s) - start ))
[ $code -eq 0 ] || fail "exit code $code, expected 0"
[ $elapsed -lt 60 ] || fail "the scan was not cut short ($elapsed s)"
[ "$(grep -c '^Scan stopped by user\.' "$dir/out")" -eq 1 ] || fail "no single stop line"
[ "$(grep -c '^Scan completed\.' "$dir/out")" -eq 1 ] || fail "no single closing line"
[ "$(grep -c 'Scan completed\.' "$dir/run.log")" -eq 1 ] || fail "closing line not logged once"
grep -q "Warning: failed to stop service" "$dir/err" && fail "the stop failed"
"$wine64" sc query VeltrinRemedyTool 2>/dev/null | grep -q SERVICE_NAME && fail "the service is still there"
echo "ok: scan in the service stopped after ${elapsed}s"
