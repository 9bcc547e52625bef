#!/bin/busybox sh
# The init of the old-kernel VM (copied to /init of its initramfs): mounts what the watchdog
# and the scenario driver need, runs the driver with the rounds and scenarios named on the kernel
# command line (oak_rounds=<n>, oak_scenarios=<name>,<name>,...) and powers the machine off. The
# lines that start with OAK- are read from the serial console by run.sh.
/bin/busybox mkdir -p /bin /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

rounds=10
scenarios=
for word in $(cat /proc/cmdline); do
  case $word in
    oak_rounds=*) rounds=${word#oak_rounds=} ;;
    oak_scenarios=*) scenarios=${word#oak_scenarios=} ;;
  esac
done
echo
echo "OAK-BOOTED kernel=$(uname -r) cpus=$(nproc)"

set --
for scenario in $(echo "$scenarios" | tr ',' ' '); do
  set -- "$@" --scenario "$scenario"
done
HOME=/tmp/home /opt/oak-test/oak_bench_exit_capture --as-is --result-lines --rounds "$rounds" \
  --watchdog /opt/oak/bin/oak_watchdog --client /opt/oak-test/oak_standin_client \
  --shell /bin/sh "$@"
echo "OAK-DONE status=$?"
sync
poweroff -f
