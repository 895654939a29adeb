#!/usr/bin/env bash
# Shows what one hit does between its start and its exit, each system call
# with the time it took (strace -T), on each set-up, run as the web server's
# account, after bench/run.sh has built and set up the benchmark's programs;
# then, where perf can count the kernel's system-call events, what runs at 16
# and 64 concurrent hitters make per run: the lock's pauses (nanosleep), its
# tries (flock), and the flushes, for the program and for the least locked
# hit in place (flush-once locked), which waits in flock instead of pausing;
# and the disk's writes per run (from the counter directory's block device's
# statistics), which show whether each flush writes the count's page alone
# (4 KiB) or the file system's journal as well.
#
#   sudo bash bench/profile.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages --for "strace, which follows the hit" strace
build=build/bench
bin=$build/bench
account=nobody
[ -x "$bin/hit-counter-package" ] || { echo "run bench/run.sh first" >&2; exit 1; }
for program in "$build/hit-counter" "$bin/hit-counter-package"; do
  echo "== $program, as $account"
  strace -u "$account" -T "$program" 2>&1 >/dev/null
  echo "== $program, as $account: calls"
  strace -u "$account" -c "$program" 2>&1 >/dev/null
done
events=syscalls:sys_enter_nanosleep,syscalls:sys_enter_flock,syscalls:sys_enter_fsync,syscalls:sys_enter_execve
# The block device under the counter's directory, by its device number.
device_stat=/sys/dev/block/$(stat -c '%Hd:%Ld' "$bin/package")/stat
sectors_written() { awk '{ print $7 }' "$device_stat"; }
if [ -r "$device_stat" ]; then
  for hitters in 16 64; do
    for command in "$bin/hit-counter-package" "$bin/flush-once locked $bin/package/least"; do
      before=$(sectors_written)
      result=$("$bin/hammer" --as "$account" "$command" "$hitters" 2)
      after=$(sectors_written)
      read -r _ runs _ <<<"$result"
      echo "== $command, $hitters hitters for 2 s: $runs runs, $(((after - before) * 512 / runs)) bytes written to the disk per run"
    done
  done
fi
if command -v perf >/dev/null && perf stat -e "$events" true >/dev/null 2>&1; then
  for hitters in 16 64; do
    for command in "$bin/hit-counter-package" "$bin/flush-once locked $bin/package/least"; do
      echo "== $command, $hitters hitters for 2 s: calls per run"
      perf stat -x, -e "$events" -o "$build/profile-perf.txt" -- \
        "$bin/hammer" --as "$account" "$command" "$hitters" 2
      awk -F, '/execve/ { runs = $1 } { count[$3] = $1 }
        END { for (e in count) if (e != "") printf "  %s %.2f\n", e, count[e] / runs }' \
        "$build/profile-perf.txt"
    done
  done
fi
