#!/usr/bin/env bash
# Builds the initramfs of the old-kernel VM from a built tree: the installed bundle (cmake
# --install into /opt/oak, whatever it holds), the stand-in client and the scenario driver
# (oak_bench_exit_capture) in /opt/oak-test, busybox-static, every shared library these programs
# need at the path where the dynamic loader looks for it, and init.sh as /init.
#
# With COREDUMP_ROOT (Debian's systemd-coredump unpacked by fetch_coredump.sh) and CRASH_CLIENT
# (the client built with symbols that crashes in a named function), it also holds
# systemd-coredump and systemd-socket-activate at their Debian paths, with their configuration,
# the users they name and their libraries, and the crashing client in /opt/oak-test.
#
#   make_initramfs.sh BUILD_DIR OUTPUT(.cpio.gz) STANDIN_CLIENT DRIVER
set -euo pipefail
build=${1:?usage: make_initramfs.sh BUILD_DIR OUTPUT STANDIN_CLIENT DRIVER}
output=${2:?}
client=${3:?}
driver=${4:?}
coredump_root=${COREDUMP_ROOT:-}
crash_client=${CRASH_CLIENT:-}
here=$(cd "$(dirname "$0")" && pwd)

staging=$(mktemp -d "${output%/*}/initramfs.XXXXXX")
trap 'rm -rf "$staging"' EXIT
mkdir -p "$staging"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,opt/oak-test}
cmake --install "$build" --prefix "$staging/opt/oak" >/dev/null
install -m 0755 "$client" "$driver" "$staging/opt/oak-test/"
# busybox-static: the shell, mount and poweroff of the VM, with no library of its own.
if ldd /bin/busybox >/dev/null 2>&1; then
  echo "make_initramfs.sh: /bin/busybox is not statically linked (install busybox-static)" >&2
  exit 1
fi
install -m 0755 /bin/busybox "$staging/bin/busybox"
install -m 0755 "$here/init.sh" "$staging/init"
if [[ -n $coredump_root ]]; then
  for file in lib/systemd/systemd-coredump usr/bin/systemd-socket-activate \
    usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-252.so etc/systemd/coredump.conf; do
    mkdir -p "$staging/$(dirname "$file")"
    cp -L "$coredump_root/$file" "$staging/$file"
  done
  mkdir -p "$staging/etc" "$staging/var/lib/systemd/coredump" "$staging/run"
  printf 'root:x:0:0:root:/root:/bin/sh\nsystemd-coredump:x:999:999::/:/bin/false\n' >"$staging/etc/passwd"
  printf 'root:x:0:\nsystemd-coredump:x:999:\n' >"$staging/etc/group"
  install -m 0755 "$crash_client" "$staging/opt/oak-test/"
fi

# Every shared object that an ELF file of the staging tree loads, at the path where the loader
# of this machine found it (the loader itself included), so that the same loader finds it there.
mkdir -p "$staging/lib/systemd"
mapfile -t elves < <(find "$staging/opt" "$staging/lib/systemd" "$staging/usr/bin" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
# systemd's private library is found through its RUNPATH, in the unpacked tree.
for elf in "${elves[@]}"; do
  LD_LIBRARY_PATH=${coredump_root:+$coredump_root/usr/lib/x86_64-linux-gnu/systemd} ldd "$elf" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
done | sort -u | while read -r library; do
  [[ -e $staging$library ]] && continue
  mkdir -p "$staging$(dirname "$library")"
  cp -L "$library" "$staging$library"
done

(cd "$staging" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) |
  gzip -1 >"$output.partial"
mv "$output.partial" "$output"
