#!/usr/bin/env bash
# Fetches Debian's own kernel for the serial test under QEMU (tests/kernel_serial/):
#   scripts/fetch-test-kernel.sh [DIR]        (default: build/default/test-kernel)
# Downloads linux-image-amd64 and the versioned image package it depends on with apt-get download
# (no root needed, nothing installed) and unpacks that into DIR; DIR/vmlinuz then names the
# kernel. Running it again with the same package version does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/default/test-kernel}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The versioned package that the metapackage depends on now (linux-image-6.1.0-NN-amd64).
image=$(apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
if [ -z "$image" ]; then
  echo "fetch-test-kernel: apt knows no linux-image-amd64 (run apt-get update)" >&2
  exit 1
fi
if [ -f "$dir/$image/vmlinuz" ] && [ "$(readlink "$dir/vmlinuz" || true)" = "$image/vmlinuz" ]; then
  exit 0
fi

scratch=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# As root, apt-get download would hand the file to its own user, who cannot reach every folder.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
(cd "$scratch" && apt-get "${sandbox[@]}" download linux-image-amd64 "$image" >/dev/null)
deb=$(ls "$scratch"/"$image"_*.deb)
dpkg-deb -x "$deb" "$scratch/root"
kernel=$(ls "$scratch"/root/boot/vmlinuz-* | head -n 1)
if [ ! -f "$kernel" ]; then
  echo "fetch-test-kernel: $deb holds no /boot/vmlinuz-*" >&2
  exit 1
fi
# Only the kernel is kept: the 8250 UART the test uses is built into it, so no module is needed.
rm -rf "${dir:?}/$image"
mkdir -p "$dir/$image"
cp "$kernel" "$dir/$image/vmlinuz"
ln -sfn "$image/vmlinuz" "$dir/vmlinuz"
find "$dir" -mindepth 1 -maxdepth 1 -name 'linux-image-*' ! -name "$image" -exec rm -rf {} +  # older kernels
echo "fetch-test-kernel: $dir/vmlinuz is $(basename "$kernel")"
