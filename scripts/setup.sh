#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the demo need and the
# machine does not have yet, and the packages named as arguments. Safe to run again: it installs
# nothing that is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev
  libfmt-dev nlohmann-json3-dev
  libasio-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev openssl
  # The crash frames helper unwinds cores with elfutils, and unpacks the cores that
  # systemd-coredump stores compressed.
  libdw-dev libzstd-dev liblzma-dev liblz4-dev
  # The hostile-machine tests run the game in a sandbox.
  bubblewrap
  valgrind
  dpkg-dev
  # The old-kernel test: Debian 12's kernel under qemu, from an initramfs with busybox.
  qemu-system-x86 busybox-static cpio
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
