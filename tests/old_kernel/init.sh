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
driver_status=$?

# The crash context on cgroup v2: a client in a memory cgroup of 64 MiB that allocates until the
# OOM killer ends it, and the same client ended by kill -9. Its parent never reaps it (a sleep
# that the shell became), so that its status is there to be read on this kernel.
oom_case() {
  name=$1
  rm -f /tmp/go /tmp/client-pid
  ( while [ ! -e /tmp/go ]; do sleep 0.1; done; echo go ) |
    sh -c 'echo $$ >/sys/fs/cgroup/oak/cgroup.procs; exec 3<&0
      /opt/oak-test/oak_standin_client --wait-stdin allocate 0<&3 &
      echo "$! $$" >/tmp/client-pid
      exec sleep 600' &
  while [ ! -s /tmp/client-pid ]; do sleep 0.1; done
  read -r client parent </tmp/client-pid
  HOME=/tmp/home OAK_LAUNCHER_DATA_DIR=/tmp/data-$name /opt/oak/bin/oak_watchdog --pid "$client" \
    --wanderly-exe /opt/oak-test/oak_standin_client --session-id "$name" --wanderly-version 1 \
    --launcher-exe /bin/true --skip-analytics >/tmp/watchdog-$name.log 2>&1 &
  watchdog=$!
  tries=0
  while ! grep -q "Watching Wanderly" /tmp/watchdog-$name.log 2>/dev/null && [ $tries -lt 300 ]; do
    sleep 0.1; tries=$((tries + 1))
  done
  [ "$name" = kill ] && kill -9 "$client"
  touch /tmp/go
  wait "$watchdog"
  kill "$parent"
  wait
  file=/tmp/data-$name/crash-reports/$name.json
  oom=$(grep -o '"oom_killed": [a-z]*' "$file" 2>/dev/null | cut -d" " -f2)
  ending=$(grep -o '"exit_code": "[^"]*"' "$file" 2>/dev/null | cut -d'"' -f4 | tr ' ' _)
  echo "OAK-CGROUP2 case=$name oom_killed=${oom:-missing} exit=${ending:-missing}"
}
mkdir -p /sys/fs/cgroup /tmp/home
if mount -t cgroup2 cgroup2 /sys/fs/cgroup && echo +memory >/sys/fs/cgroup/cgroup.subtree_control &&
  mkdir /sys/fs/cgroup/oak && echo 64M >/sys/fs/cgroup/oak/memory.max; then
  oom_case oom
  oom_case kill
else
  echo "OAK-CGROUP2 unavailable"
fi

# Where most desktops keep their cores: the kernel pipes the core to Debian's own
# systemd-coredump, whose socket is served as systemd serves it (one instance per connection),
# and the crash of the client built with symbols must be reported with the stored core and its
# frames. The endpoint does not answer, so the event stays in the queue file, where its frames are
# read back.
coredump_case() {
  if [ ! -x /lib/systemd/systemd-coredump ]; then
    echo "OAK-COREDUMP unavailable"
    return
  fi
  mkdir -p /run/systemd /var/lib/systemd/coredump /tmp/home
  echo '|/lib/systemd/systemd-coredump %P %u %g %s %t 9223372036854775808 %h %d' \
    >/proc/sys/kernel/core_pattern
  echo 16 >/proc/sys/kernel/core_pipe_limit
  /usr/bin/systemd-socket-activate -l /run/systemd/coredump --seqpacket -a \
    /lib/systemd/systemd-coredump >/tmp/socket-activate.log 2>&1 &
  activator=$!
  tries=0
  while [ ! -S /run/systemd/coredump ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
  printf '#!/bin/sh\necho "$@" >/tmp/launched\n' >/tmp/launcher
  chmod +x /tmp/launcher
  rm -f /tmp/go /tmp/client-pid /tmp/launched
  ( while [ ! -e /tmp/go ]; do sleep 0.1; done; echo go ) |
    sh -c 'exec 3<&0; cd /tmp
      /opt/oak-test/oak_crashing_client --wait-stdin 0<&3 &
      echo "$! $$" >/tmp/client-pid
      exec sleep 600' &
  while [ ! -s /tmp/client-pid ]; do sleep 0.1; done
  read -r client parent </tmp/client-pid
  HOME=/tmp/home OAK_LAUNCHER_DATA_DIR=/tmp/data-coredump \
    OAK_TRACKING_ENDPOINT=https://127.0.0.1:9 /opt/oak/bin/oak_watchdog --pid "$client" \
    --wanderly-exe /opt/oak-test/oak_crashing_client --session-id coredump --wanderly-version 1 \
    --launcher-exe /tmp/launcher >/tmp/watchdog-coredump.log 2>&1 &
  watchdog=$!
  tries=0
  while ! grep -q "Watching Wanderly" /tmp/watchdog-coredump.log 2>/dev/null && [ $tries -lt 300 ]; do
    sleep 0.1; tries=$((tries + 1))
  done
  touch /tmp/go
  wait "$watchdog"
  kill "$parent" "$activator"
  wait
  file=/tmp/data-coredump/crash-reports/coredump.json
  core=$(grep -o '"core_dump": "[^"]*"' "$file" 2>/dev/null | cut -d'"' -f4)
  frame=$(grep -o '"function": "[^"]*"' "$file" 2>/dev/null | head -n 1 | cut -d'"' -f4)
  event=$(grep -a -o 'render_frame (oak_crashing_client+0x[0-9a-f]*)' \
    /tmp/data-coredump/analytics_queue.db 2>/dev/null | head -n 1 | tr ' ' _)
  launched=no
  grep -q -- "--crash-report-with-attachment $file" /tmp/launched 2>/dev/null && launched=yes
  grep -E '^\[.*oak_watchdog\] (Wanderly pid|Core dump|No core dump|Crash event)' \
    /tmp/watchdog-coredump.log | sed 's/^/OAK-LOG /'
  ls -l /var/lib/systemd/coredump | sed 's/^/OAK-STORE /'
  echo "OAK-COREDUMP pid=$client boot=$(tr -d - </proc/sys/kernel/random/boot_id)" \
    "core=${core:-none} frame=${frame:-none} event=${event:-none} launched=$launched"
}
coredump_case

echo "OAK-DONE status=$driver_status"
sync
poweroff -f
