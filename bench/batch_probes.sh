#!/usr/bin/env bash
# Where a batch's time goes in hit-counter-fcgi, through nginx at
# PROBE_CONNECTIONS (default 16): uprobes on the responder's own functions
# (its worker's turn, CountHits, WalkTo, LockCounter, the turn let go) and
# a count of its workers' system calls, over PROBE_SECONDS (default 4) of a
# bench/fcgi.sh run of the counted page alone. Run by root, with perf, after
# bench/run.sh has built the responder and set up the package's counter
# directory. Prints the medians and means of each part of a batch, the
# walk's share, and the system calls per flush. The probes cost a few
# microseconds a batch, which the parts around them carry.
#
#   bash bench/batch_probes.sh BUILD ACCOUNT GROUP
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 account=$2 group=$3
connections=${PROBE_CONNECTIONS:-16}
seconds=${PROBE_SECONDS:-4}
program=$PWD/$build/bench/hit-counter-package-fcgi
out=$(mktemp -d)
tracing=/sys/kernel/tracing
mounted=false
if [ ! -e "$tracing/uprobe_events" ]; then
  mount -t tracefs nodev "$tracing"
  mounted=true
fi
finish() {
  local event
  for event in $(grep -o 'hcbatch/[a-z]*' "$tracing/uprobe_events" 2>/dev/null); do
    echo "-:$event" >>"$tracing/uprobe_events"
  done
  [ "$mounted" = true ] && umount "$tracing"
  rm -rf "${out:?}"
}
trap finish EXIT
# probe NAME SYMBOL [return]: an event at the function's entry (and return).
probe() {
  local address
  address=$(nm "$program" | awk -v s="$2" '$3 == s { print $1 }')
  [ -n "$address" ] || { echo "batch_probes: no $2 in $program" >&2; exit 1; }
  echo "p:hcbatch/$1 $program:0x$address" >>"$tracing/uprobe_events"
  [ "${3:-}" = return ] && echo "r:hcbatch/${1}r $program:0x$address" >>"$tracing/uprobe_events"
  return 0
}
probe tk _ZN9responder8Siblings4TakeEl return
probe lg _ZN9responder8Siblings5LetGoEPv
probe ch _ZN7counter9CountHitsEPKcPNS_12CounterPathsEjPNS_11CounterTextEjNS_8UnlockedE return
probe wt _ZN5trust12_GLOBAL__N_16WalkToEPKcmiPcPN8platform9DirectoryEPNS0_10ResolutionE return
probe lk _ZN8platform11LockCounterERKNS_9DirectoryEPKcS4_PNS_4LockEj return

FCGI_PAGES=fcgi FCGI_CONNECTIONS=$connections FCGI_ROUNDS=1 FCGI_SOAK=0 \
  FCGI_SECONDS=$(awk -v s="$seconds" 'BEGIN { print 2 * s + 4 }') \
  bash bench/fcgi.sh "$build" "$account" "$group" >"$out/fcgi.txt" 2>"$out/fcgi.err" &
runner=$!
until grep -q "hit-counter-fcgi at $connections connection" "$out/fcgi.err" 2>/dev/null; do
  kill -0 "$runner" 2>/dev/null || { cat "$out/fcgi.err" >&2; exit 1; }
  sleep 0.2
done
sleep 3  # the count settled and wrk under way
workers=$(pgrep -x hit-counter-pac | paste -sd,)
perf record -q -e 'hcbatch:*' -a -o "$out/probes.data" -- sleep "$seconds"
perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_openat,syscalls:sys_enter_newfstatat,syscalls:sys_enter_close,syscalls:sys_enter_readlinkat,syscalls:sys_enter_fgetxattr,syscalls:sys_enter_flock,syscalls:sys_enter_fsync \
  -p "$workers" -o "$out/syscalls.csv" -- sleep "$seconds"
wait "$runner"
perf script -i "$out/probes.data" --ns -F pid,time,event 2>/dev/null >"$out/probes.txt"
python3 - "$out/probes.txt" "$out/syscalls.csv" <<'PY'
import re, statistics, sys
line = re.compile(r"\s*(\d+)\s+([\d.]+):\s+hcbatch:(\w+):")
need = ("tk", "tkr", "ch", "wt", "wtr", "lk", "lkr", "lg", "chr")
state, rows = {}, []
for text in open(sys.argv[1]):
    m = line.match(text)
    if not m:
        continue
    pid, at, event = m.group(1), float(m.group(2)) * 1e6, m.group(3)
    if event == "tk":
        state[pid] = {"tk": at}
    elif pid in state:
        state[pid].setdefault(event, at)
        if event == "chr":
            seen = state.pop(pid)
            if all(k in seen for k in need):
                rows.append(seen)
parts = [
    ("waiting for the turn", "tk", "tkr"),
    ("CountHits, the whole batch", "ch", "chr"),
    ("  the walk (WalkTo)", "wt", "wtr"),
    ("  the directory decided (to the lock)", "ch", "lk"),
    ("  the lock taken", "lk", "lkr"),
    ("  open, read, write, unlock", "lkr", "lg"),
    ("  the flush, the turn let go", "lg", "chr"),
    ("the turn held", "tkr", "lg"),
]
spans = {name: [r[b] - r[a] for r in rows] for name, a, b in parts}
print(f"batches {len(rows)}")
for name, _, _ in parts:
    v = spans[name]
    print(f"{name:40s} median {statistics.median(v):7.1f} us  mean {statistics.mean(v):7.1f} us")
walk, decided = sum(spans["  the walk (WalkTo)"]), sum(spans["  the directory decided (to the lock)"])
for whole in ("CountHits, the whole batch", "the turn held"):
    total = sum(spans[whole])
    print(f"share of {whole.strip()}: the walk {100 * walk / total:.1f}%, the directory decided {100 * decided / total:.1f}%")
counts = {f[2].split(":")[1]: int(f[0]) for f in (l.strip().split(",") for l in open(sys.argv[2])) if len(f) > 2 and f[0].isdigit()}
flushes = max(1, counts.get("sys_enter_fsync", 0))
print("system calls per flush: " + ", ".join(f"{'all' if k == 'sys_enter' else k.replace('sys_enter_', '')} {v / flushes:.1f}" for k, v in counts.items()))
PY
grep '^fcgi ' "$out/fcgi.txt" | sed 's/^/page under the probes: /'
