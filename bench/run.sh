#!/usr/bin/env bash
# Measures one hit of the release build against the floor: a static program
# that does nothing, built the same way, and the lone flush to disk that a
# safe rewrite needs. Whole-process wall time over many runs (hyperfine), user
# and system time, and peak resident memory (GNU time).
#
#   bash bench/run.sh [RUNS]        RUNS defaults to 2000
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" hyperfine time python3

runs=${1:-2000}
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target hit-counter do-nothing flush-once >/dev/null
mkdir -p "$build/var"
rm -f "$build/var/Counter.Txt"

hyperfine -N --style none --warmup 50 --runs "$runs" --export-json "$build/bench.json" \
  -n do-nothing "$build/bench/do-nothing" \
  -n flush-once "$build/bench/flush-once $build/var/flush.tmp" \
  -n hit-counter "$build/hit-counter" >/dev/null

# Peak resident memory: the largest of many runs of each.
peak_kib() {
  local max=0 kib i
  for i in $(seq 200); do
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    [ "$kib" -gt "$max" ] && max=$kib
  done
  echo "$max"
}
floor_kib=$(peak_kib "$build/bench/do-nothing")
hit_kib=$(peak_kib "$build/hit-counter")

python3 - "$build/bench.json" "$floor_kib" "$hit_kib" "$runs" <<'PY'
import json, statistics, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
floor_kib, hit_kib, runs = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
us = lambda s: s * 1e6
floor, flush, hit = (results[n] for n in ("do-nothing", "flush-once", "hit-counter"))
print(f"{runs} runs each; times in microseconds per run\n")
print("| program | median wall | mean wall | mean user | mean system | peak RSS |")
print("|---|---:|---:|---:|---:|---:|")
for name, r in (("do-nothing", floor), ("flush-once", flush), ("hit-counter", hit)):
    kib = {"do-nothing": f"{floor_kib} KiB", "hit-counter": f"{hit_kib} KiB"}.get(name, "")
    print(f"| {name} | {us(r['median']):.0f} | {us(r['mean']):.0f} | {us(r['user']):.0f} "
          f"| {us(r['system']):.0f} | {kib} |")
flush_alone = flush["median"] - floor["median"]
print()
print(f"flush alone (flush-once less do-nothing), median: {us(flush_alone):.0f}")
print(f"hit / floor, median wall: {hit['median'] / floor['median']:.2f}")
print(f"hit less the flush / floor, median wall: {(hit['median'] - flush_alone) / floor['median']:.2f}")
print(f"hit / floor, peak RSS: {hit_kib / floor_kib:.2f}")
PY
# Every run counted: hyperfine's warm-up and timed runs, and the memory runs.
expected=$((50 + runs + 200 + 1))
count=$(cat "$build/var/Counter.Txt")
echo "counter file after the benchmark: $count (expected $expected)"
[ "$count" = "$expected" ]
