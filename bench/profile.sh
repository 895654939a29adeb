#!/usr/bin/env bash
# Shows what one hit does between its start and its exit, each system call
# with the time it took (strace -T), on each path, after bench/run.sh has
# built and set up the benchmark's programs; then perf's counts where perf
# can count here.
#
#   bash bench/profile.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages strace
build=build/bench
[ -x "$build/hit-counter" ] || { echo "run bench/run.sh first" >&2; exit 1; }
for program in "$build/hit-counter" "$build/bench/hit-counter-in-place"; do
  echo "== $program"
  strace -T "$program" 2>&1 >/dev/null
done
if command -v perf >/dev/null && perf stat -e instructions true >/dev/null 2>&1; then
  echo "== perf stat, 200 hits"
  perf stat -r 200 "$build/hit-counter" >/dev/null
fi
