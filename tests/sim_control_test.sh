#!/usr/bin/env bash
# zor-sim's control input: a line that never ends is refused and dropped, not kept growing.
set -euo pipefail
sim="$1"
# "quit" ends zor-sim once it has answered; the time-out only bounds a zor-sim that never does.
out=$( (head -c 100000 /dev/zero; echo; echo "lines"; echo "quit") | timeout 20 "$sim" --listen 127.0.0.1:0 || true)
# Here-strings, not pipes: under pipefail, `echo | grep -q` fails when grep ends before echo.
grep -q '^error: control line too long$' <<<"$out" || { echo "no refusal:"; head <<<"$out"; exit 1; }
grep -q '^lines DSR=' <<<"$out" || { echo "control input not taken after the refusal"; exit 1; }
echo "control input: a line without end refused, the next command answered"
