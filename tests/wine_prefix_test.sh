#!/usr/bin/env bash
# scripts/wine-run.sh's default Wine prefix under the temporary folder: made as this user's own
# folder, and refused when another user's folder or a link has taken its name first. A stand-in for
# wine on the PATH records the prefix it was given; no Wine runs.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/wine-run.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tmp"
cat >"$work/bin/wine" <<'WINE'
#!/bin/sh
[ "$1" = wineboot ] || echo "$WINEPREFIX" >"$WINE_RECORD"
WINE
chmod +x "$work/bin/wine"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineserver"
chmod +x "$work/bin/wineserver"
failed=0
run() { env -u ZOR_WINEPREFIX PATH="$work/bin:$PATH" TMPDIR="$work/tmp" WINE_RECORD="$work/record" "$script" x.exe; }
prefix="$work/tmp/zor-wine-$(id -u)"

# Fresh: the prefix is made, this user's and closed to others, and the program runs in it.
if run 2>"$work/err" && [ "$(cat "$work/record")" = "$prefix" ] && [ -O "$prefix" ] &&
   [ "$(stat -c %a "$prefix")" = 700 ]; then echo "ok: a fresh prefix"; else echo "FAILED: a fresh prefix"; failed=1; fi
rm -rf "$prefix" "$work/record"

# Taken first by a link (to a folder of someone else's choosing).
mkdir "$work/elsewhere"
ln -s "$work/elsewhere" "$prefix"
if ! run 2>"$work/err" && grep -q "is not a folder of this user's" "$work/err" && [ ! -e "$work/record" ] &&
   [ -z "$(ls -A "$work/elsewhere")" ]; then echo "ok: a link refused"; else echo "FAILED: a link refused"; failed=1; fi
rm -f "$prefix"

# Taken first by another user's folder (only root can make one here).
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  mkdir "$prefix" && chown nobody "$prefix"
  if ! run 2>"$work/err" && grep -q "is not a folder of this user's" "$work/err" && [ ! -e "$work/record" ]; then
    echo "ok: another user's folder refused"; else echo "FAILED: another user's folder refused"; failed=1; fi
fi
exit $failed
