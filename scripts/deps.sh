#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, where they are missing:
# scripts/deps.sh [PACKAGE...] (no package: those of the build, the tests and the demo).
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
                                      libcli11-dev python3 python3-serial python3-pytest python3-pil python3-matplotlib python3-tango mariadb-server tango-db tango-accesscontrol python3-taurus xvfb chromium chromium-driver python3-selenium python3-aiohttp python3-aiohttp-session python3-argon2 python3-cryptography python3-pytest-aiohttp ser2net socat tmux groff-base man-db
                                      python3-tomli-w
                                      firefox-esr nodejs npm
                                      pkgconf dpkg-dev doxygen qemu-system-x86 busybox-static)

missing=()
for p in "${packages[@]}"; do
  # A Node.js from outside Debian (NodeSource's nodejs) brings its own npm, which Debian's npm
  # conflicts with: Node.js and npm already there are taken as they are.
  [ "$p" = nodejs ] && command -v node >/dev/null && continue
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
# tango-db without dbconfig-common's set-up: the tests start a database of their own.
echo 'tango-db tango-db/dbconfig-install boolean false' | "${as_root[@]}" debconf-set-selections
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
