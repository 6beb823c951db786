#!/usr/bin/env bash
# Ctrl+C during the 30-second pause countdown ends the program after the current second, and the
# requested uninstall is skipped. Runs in the Wine session that scripts/test started.
set -u
cli=$1
wine64=/usr/lib/wine/wine64
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
start=$(date +%s)
"$wine64" "$cli" -pause -uninstall -help >"$dir/out" 2>"$dir/err" &
pid=$!
# Wait for the countdown to start before interrupting it.
for _ in $(seq 100); do
  grep -q "Exiting in 30 seconds" "$dir/out" 2>/dev/null && break
  sleep 0.1
done
sleep 1.5
kill -INT $pid
wait $pid
code=$?
elapsed=$(( $(date +%s) - start ))
fail() { echo "FAIL: $*"; echo "--- out"; cat "$dir/out"; echo "--- err"; cat "$dir/err"; exit 1; }
[ $code -eq 1 ] || fail "exit code $code, expected 1 (help shown)"
[ $elapsed -lt 20 ] || fail "the countdown was not cut short ($elapsed s)"
grep -q "Exiting in 30 seconds\.\." "$dir/out" || fail "no countdown"
grep -q "Uninstall" "$dir/err" && fail "the uninstall ran after a stop during the pause"
echo "ok: stopped after ${elapsed}s"
