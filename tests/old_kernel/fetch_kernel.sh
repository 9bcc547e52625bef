#!/usr/bin/env bash
# Fetches Debian 12's own kernel (the newest linux-image-6.1.*-amd64 of the package lists, the
# unsigned flavour where there is one) into CACHE_DIR and prints the path of its vmlinuz. The
# package is downloaded with apt-get download and only its /boot is unpacked: it is never
# installed. A kernel already in CACHE_DIR is used again without asking the archive.
#
#   fetch_kernel.sh CACHE_DIR
#
# Exit status 77, with the reason on standard error, when no such kernel can be had here (no
# apt, no package of that name in the lists, no archive reachable).
set -euo pipefail
cache=${1:?usage: fetch_kernel.sh CACHE_DIR}
mkdir -p "$cache"
cd "$cache"

cannot() {
  echo "cannot fetch Debian 12's kernel: $*" >&2
  exit 77
}

if [[ -s kernel/vmlinuz && -s kernel/package ]]; then
  echo "$cache/kernel/vmlinuz"
  exit 0
fi
command -v apt-cache >/dev/null && command -v apt-get >/dev/null || cannot "no apt-get here"

# Virtual names (provided by another package) have no candidate to download.
downloadable() {
  [[ $(apt-cache policy "$1" 2>/dev/null) == *"Candidate: "[0-9]* ]]
}
# The newest linux-image-6.1.0-<abi>-amd64 of the lists, signed or unsigned.
newest() {
  apt-cache pkgnames linux-image-6.1.0- 2>/dev/null |
    { grep -E '^linux-image-6\.1\.0-[0-9]+-amd64(-unsigned)?$' || true; } |
    while read -r name; do
      if downloadable "$name"; then echo "${name%-unsigned}"; fi
    done | sort -uV | tail -n 1
}
base=$(newest)
if [[ -z $base && $(id -u) -eq 0 ]]; then
  apt-get update -qq >&2 || true
  base=$(newest)
fi
[[ -n $base ]] || cannot "no package linux-image-6.1.0-*-amd64 in the package lists (apt-get update as root may help)"
package=$base
if downloadable "$base-unsigned"; then
  package=$base-unsigned
fi

rm -rf download kernel.partial
mkdir download kernel.partial
# apt's download user may not write here: apt-get then downloads as the caller and warns.
(cd download && apt-get download -q "$package" >&2) || cannot "apt-get download $package failed"
deb=$(ls download/*.deb)
# Only the kernel image and its configuration: the modules are not needed (the serial console,
# the initramfs, inotify and pidfds are built in).
dpkg-deb --fsys-tarfile "$deb" | tar -x -C kernel.partial ./boot
mv kernel.partial/boot/vmlinuz-* kernel.partial/vmlinuz
mv kernel.partial/boot/config-* kernel.partial/config
echo "$package $(dpkg-deb -f "$deb" Version)" >kernel.partial/package
rm -rf kernel.partial/boot download kernel
mv kernel.partial kernel
echo "$cache/kernel/vmlinuz"
