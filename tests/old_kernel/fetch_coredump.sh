#!/usr/bin/env bash
# Fetches Debian 12's own systemd-coredump (with systemd-socket-activate and the shared library
# both need, from the packages systemd-coredump, systemd and libsystemd-shared) into CACHE_DIR and
# prints the folder they are unpacked into. The packages are downloaded with apt-get download and
# unpacked with dpkg-deb -x: nothing is installed. Packages already in CACHE_DIR are used again.
#
#   fetch_coredump.sh CACHE_DIR
#
# Exit status 77, with the reason on standard error, when they cannot be had here.
set -euo pipefail
cache=${1:?usage: fetch_coredump.sh CACHE_DIR}
mkdir -p "$cache"
cd "$cache"

cannot() {
  echo "cannot fetch Debian 12's systemd-coredump: $*" >&2
  exit 77
}

if [[ -x coredump/root/lib/systemd/systemd-coredump && -s coredump/packages ]]; then
  echo "$cache/coredump/root"
  exit 0
fi
command -v apt-get >/dev/null || cannot "no apt-get here"

rm -rf coredump.partial
mkdir -p coredump.partial/download
packages=(systemd-coredump systemd libsystemd-shared)
if ! (cd coredump.partial/download && apt-get download -q "${packages[@]}" >&2); then
  if [[ $(id -u) -eq 0 ]]; then apt-get update -qq >&2 || true; fi
  (cd coredump.partial/download && apt-get download -q "${packages[@]}" >&2) ||
    cannot "apt-get download ${packages[*]} failed"
fi
for deb in coredump.partial/download/*.deb; do
  dpkg-deb -x "$deb" coredump.partial/root
  echo "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" >>coredump.partial/packages
done
rm -rf coredump.partial/download coredump
mv coredump.partial coredump
echo "$cache/coredump/root"
