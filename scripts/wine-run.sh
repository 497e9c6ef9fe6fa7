#!/usr/bin/env bash
# Runs a Windows program under Wine for the tests (CTest's emulator of the mingw build), in a Wine
# prefix of our own and without Wine's debug output: wine-run.sh PROGRAM.exe [ARGUMENTS...]
#
# The prefix is ZOR_WINEPREFIX when set (scripts/test-windows.sh makes a fresh one per run, and
# ends its Wine server with `wineserver -k` when the run is over), otherwise a folder of this
# user's under the temporary directory, kept between runs because creating one takes several
# seconds.
set -euo pipefail

wine=$(command -v wine || command -v wine64 || true)
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
if [ -z "$wine" ]; then
  echo "wine-run.sh: Wine is not installed (Debian package wine64)" >&2
  exit 127
fi

prefix=${ZOR_WINEPREFIX:-${TMPDIR:-/tmp}/zor-wine-$(id -u)}
mkdir -p -m 700 "$prefix"
# A name under /tmp is anyone's to take first: the default prefix must be this user's own folder.
if [ -z "${ZOR_WINEPREFIX:-}" ] && { [ -L "$prefix" ] || [ ! -O "$prefix" ]; }; then
  echo "wine-run.sh: $prefix is not a folder of this user's; remove it or set ZOR_WINEPREFIX" >&2
  exit 1
fi
export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

# Programs started together must not both create the prefix.
{
  flock 9
  # The first program of a Wine server starts Wine's services, which hold that program's standard
  # error until the server ends, so a caller reading it would wait seconds after every program:
  # the server and its services are started here, apart from the caller's pipes and from this
  # lock, and kept a while.
  wineserver=$(command -v wineserver || ls /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver 2>/dev/null | head -n 1 || true)
  # A server that ends by its own time-out while a program connects resets that program's
  # connection ("wine client error:0: recvmsg: Connection reset by peer"): the owner of a prefix
  # made for a run (ZOR_WINEPREFIX, scripts/test-windows.sh) keeps the server until it ends it.
  # The server is started before the prefix is made: otherwise the prefix's creation starts one
  # of its own that ends seconds after its last program, under the programs that follow.
  persist=-p30
  [ -z "${ZOR_WINEPREFIX:-}" ] || persist=-p
  started=
  if [ -n "$wineserver" ] && ! "$wineserver" -k0 2>/dev/null; then
    "$wineserver" "$persist" </dev/null >/dev/null 2>&1 9>&- || true
    started=1
  fi
  if [ ! -f "$prefix/.zor-ready" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    touch "$prefix/.zor-ready"
  elif [ -n "$started" ]; then
    "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$prefix/.zor-lock"

exec "$wine" "$@"
