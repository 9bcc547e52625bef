#!/usr/bin/env bash
# Boots Debian 12's own kernel (Linux 6.1) under qemu, without KVM, from an initramfs that holds
# the installed watchdog, the stand-in client and the scenario driver, and runs the watch
# scenarios there (see bench/exit_capture.cpp): a parent thread blocked in waitpid and a shell's
# wait reaping the client at once, a parent reaping it 300 ms late, clean exits, a multi-threaded
# client and one whose main thread ends first.
#
#   run.sh --build BUILD_DIR [--client PATH] [--driver PATH] [--rounds N]
#          [--scenarios a,b,...] [--smp N] [--bench]
#
# As a test (the default) it fails unless what must always hold held in every round: no end
# taken for the other kind, no run hung, every lost status explained by the line that names the
# kernel, and every crash of a client reaped late handled. With --bench it prints the capture
# rates of each scenario and fails only on those same faults. The kernel and the console of the
# last run stay in BUILD_DIR/old_kernel/. Exit status 77, with the reason (also in
# BUILD_DIR/old_kernel/skipped.txt), where the kernel cannot be fetched or qemu cannot run here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

build= client= driver= crash_client= rounds=15 bench=0 smp=2
scenarios=waitpid-at-once,shell-wait,late-reaper,waitid-nowait,clean-at-once,clean-late,multi-threaded,main-thread-first
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --client) client=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --crash-client) crash_client=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --bench) bench=1; shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $build ]] || { echo "run.sh: --build BUILD_DIR is required" >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: not a round count: $rounds" >&2; exit 2; }
build=$(cd "$build" && pwd)
client=${client:-$build/tests/support/oak_standin_client}
driver=${driver:-$build/bench/oak_bench_exit_capture}
crash_client=${crash_client:-$build/tests/support/oak_crashing_client}
work=$build/old_kernel
mkdir -p "$work"

# ctest shows no output of a skipped test: the reason also stays in $work/skipped.txt, which
# scripts/test.sh prints.
rm -f "$work/skipped.txt"
skip() {
  echo "SKIPPED: $*" | tee "$work/skipped.txt"
  exit 77
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
for program in "$build/bin/oak_watchdog" "$client" "$driver"; do
  [[ -x $program ]] || { echo "run.sh: $program is not built" >&2; exit 1; }
done

fetch_status=0
vmlinuz=$(bash "$here/fetch_kernel.sh" "$work") || fetch_status=$?
((fetch_status == 0)) || { ((fetch_status == 77)) && skip "Debian 12's kernel cannot be fetched here"; exit 1; }
echo "kernel: $(cat "$work/kernel/package")"
# Nothing is loaded from modules: what the VM needs must be built into the kernel.
for option in BLK_DEV_INITRD RD_GZIP SERIAL_8250_CONSOLE DEVTMPFS TMPFS INOTIFY_USER PROC_FS MEMCG; do
  grep -qx "CONFIG_$option=y" "$work/kernel/config" ||
    { echo "run.sh: the kernel is not built with CONFIG_$option=y" >&2; exit 1; }
done

# Debian's own systemd-coredump for the stored-core case; without it that case alone is skipped.
coredump_root=
if coredump_root=$(bash "$here/fetch_coredump.sh" "$work"); then
  echo "systemd-coredump: $(tr '\n' ' ' <"$work/coredump/packages")"
else
  coredump_root=
  echo "systemd-coredump cannot be fetched here: the stored-core case is skipped"
fi
COREDUMP_ROOT=$coredump_root CRASH_CLIENT=$crash_client \
  bash "$here/make_initramfs.sh" "$build" "$work/initrd.cpio.gz" "$client" "$driver"

# A generous bound: the boot takes about 10 s under emulation and a round 0.13 to 0.55 s.
scenario_count=$(tr ',' '\n' <<<"$scenarios" | grep -c .)
limit=$((180 + rounds * scenario_count * 4))
console=$work/console.log
qemu_status=0
echo "booting Linux 6.1 under qemu (TCG, $smp vCPUs): $scenario_count scenarios x $rounds rounds, at most ${limit} s"
timeout --kill-after=10 "$limit" qemu-system-x86_64 -machine q35 -accel tcg -smp "$smp" -m 1G \
  -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.cpio.gz" \
  -append "console=ttyS0 quiet panic=-1 oak_rounds=$rounds oak_scenarios=$scenarios" \
  </dev/null >"$console" 2>"$work/qemu.stderr" || qemu_status=$?
# Without the carriage returns and the firmware's terminal control sequences.
sed -E 's/\x1b(\[[0-9;?]*[A-Za-z]|c)//g; s/\r//g' "$console" >"$console.text"

if ! grep -q 'OAK-BOOTED' "$console.text"; then
  # The firmware never printed: qemu itself could not run the machine.
  if ! grep -q 'Booting from ROM' "$console.text"; then
    skip "qemu could not start the machine (status $qemu_status): $(head -c 500 "$work/qemu.stderr")"
  fi
  cat "$console.text" "$work/qemu.stderr"
  echo "FAILED: Linux 6.1 booted but its init never ran (qemu status $qemu_status)" >&2
  exit 1
fi

# The driver's own lines: the booted kernel, one row per scenario and the faults it saw.
sed -n '/^OAK-BOOTED/,/^OAK-DONE/p' "$console.text" | grep -v '^OAK-RESULT'

failures=()
((qemu_status == 0)) || failures+=("qemu ended with status $qemu_status (124: the VM ran past ${limit} s)")
grep -q '^OAK-DONE status=0' "$console.text" ||
  failures+=("the driver did not end with status 0: $(grep -o 'OAK-DONE.*' "$console.text" || echo 'no OAK-DONE line')")
for scenario in $(tr ',' ' ' <<<"$scenarios"); do
  line=$(grep "^OAK-RESULT scenario=$scenario " "$console.text" || true)
  if [[ -z $line ]]; then
    failures+=("no result for $scenario")
  elif [[ $line != *" holds=yes"* ]]; then
    failures+=("$line")
  fi
done

# The crash context read through cgroup v2's memory.events on this kernel.
grep -q '^OAK-CGROUP2 case=oom oom_killed=true exit=signal_SIGKILL$' "$console.text" ||
  failures+=("cgroup v2, OOM kill: $(grep -o 'OAK-CGROUP2 case=oom.*\|OAK-CGROUP2 unavailable' "$console.text" || echo 'no result')")
grep -q '^OAK-CGROUP2 case=kill oom_killed=false exit=signal_SIGKILL$' "$console.text" ||
  failures+=("cgroup v2, kill -9: $(grep -o 'OAK-CGROUP2 case=kill.*\|OAK-CGROUP2 unavailable' "$console.text" || echo 'no result')")
grep '^OAK-CGROUP2' "$console.text" || true

# The core that Debian's systemd-coredump stored, found and unwound.
coredump=$(grep -o '^OAK-COREDUMP .*' "$console.text" || echo 'no result')
grep '^OAK-LOG\|^OAK-STORE' "$console.text" || true
echo "$coredump"
if [[ -z $coredump_root ]]; then
  :
elif [[ $coredump =~ pid=([0-9]+)\ boot=([0-9a-f]+)\ core=([^ ]+)\ frame=([^ ]+)\ event=([^ ]+)\ launched=([a-z]+) ]]; then
  pid=${BASH_REMATCH[1]} boot=${BASH_REMATCH[2]} core=${BASH_REMATCH[3]}
  frame=${BASH_REMATCH[4]} event=${BASH_REMATCH[5]} launched=${BASH_REMATCH[6]}
  [[ $core =~ ^/var/lib/systemd/coredump/core\.oak_crashing_cl\.0\.$boot\.$pid\.[0-9]+\.zst$ ]] ||
    failures+=("systemd-coredump: the attachment names no stored core of pid $pid: $core")
  [[ $frame == render_frame ]] ||
    failures+=("systemd-coredump: the first frame is not render_frame: $frame")
  [[ $event == render_frame_\(oak_crashing_client+0x* ]] ||
    failures+=("systemd-coredump: the queued event carries no render_frame frame")
  [[ $launched == yes ]] || failures+=("systemd-coredump: the launcher was not started")
else
  failures+=("systemd-coredump: $coredump")
fi

if ((bench)); then
  echo "capture rates on $(grep -m 1 -o 'kernel=[^ ]*' "$console.text"), $smp vCPUs (handled/rounds):"
  awk '/^OAK-RESULT/ {
    for (i = 2; i <= NF; ++i) { split($i, pair, "="); value[pair[1]] = pair[2] }
    faults = value["unexplained"] + value["wrong"] + value["hung"] + value["other"]
    printf "  %-18s read %2d/%d, lost %2d (each explained by the kernel line)%s\n", value["scenario"],
      value["handled"], value["rounds"], value["lost"],
      faults ? sprintf(", misread %d, unexplained %d, hung %d, other %d", value["wrong"],
                       value["unexplained"], value["hung"], value["other"]) : ""
  }' "$console.text"
fi
if ((${#failures[@]})); then
  printf 'FAILED: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "all rounds held on Linux 6.1: no end misreported, no run hung, every loss explained"
