#!/usr/bin/env bash
# Measures the release build's hit against the floor, and its throughput.
#
#   bash bench/run.sh [RUNS]        RUNS defaults to 2000 (at least 1000 for a median worth quoting)
#
# - Per hit: whole-process wall time (median and mean over RUNS, hyperfine),
#   user and system time, and peak resident memory (GNU time, largest of 200
#   runs), side by side with a static do-nothing program built the same way
#   (the least any program started once per hit costs) and with flush-once,
#   which does nothing but the one flush to disk that a safe rewrite needs.
# - The Windows program under Wine, as its own rows, when mingw-w64 and Wine
#   are installed (WINE_RUNS, default 500).
# - Throughput: 5,000 hits from 1, 4, 16 and 64 concurrent hitters, with the
#   counter file checked exact after each.
# The table is printed and written to build/bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" hyperfine time python3

runs=${1:-2000}
wine_runs=${WINE_RUNS:-500}
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target hit-counter do-nothing flush-once hammer >/dev/null
mkdir -p "$build/var"
counter=$build/var/Counter.Txt
rm -f "$counter"
warmup=50

hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$build/native.json" \
  -n do-nothing "$build/bench/do-nothing" \
  -n flush-once "$build/bench/flush-once $build/var/flush.tmp" \
  -n hit-counter "$build/hit-counter" >/dev/null 2>&1

# Peak resident memory: the largest of many runs.
peak_kib() {
  local max=0 kib
  for _ in $(seq 200); do
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null </dev/null | tail -n 1)
    [ "$kib" -gt "$max" ] && max=$kib
  done
  echo "$max"
}
floor_kib=$(peak_kib "$build/bench/do-nothing")
hit_kib=$(peak_kib "$build/hit-counter")
expected=$((warmup + runs + 200 + 1))
[ "$(cat "$counter")" = "$expected" ] || { echo "lost hits: $(cat "$counter"), not $expected" >&2; exit 1; }

# The Windows program under Wine, in a prefix of the benchmark's own.
wine_json="" wine_floor_kib="" wine_hit_kib=""
if command -v i686-w64-mingw32-g++-win32 >/dev/null && command -v wine >/dev/null; then
  cmake -S . -B "$build/win32" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-i686.cmake" >/dev/null
  cmake --build "$build/win32" -j "$(nproc)" --target hit-counter do-nothing >/dev/null
  export WINEPREFIX=$PWD/$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1
  wineboot --init >/dev/null 2>&1 </dev/null
  hyperfine -N --style none --warmup 10 --runs "$wine_runs" --export-json "$build/wine.json" \
    -n "do-nothing.exe (Wine)" "wine $build/win32/bench/do-nothing.exe" \
    -n "hit-counter.exe (Wine)" "wine $build/win32/hit-counter.exe" >/dev/null 2>&1
  wine_floor_kib=$(peak_kib wine "$build/win32/bench/do-nothing.exe")
  wine_hit_kib=$(peak_kib wine "$build/win32/hit-counter.exe")
  wine_expected=$((10 + wine_runs + 200 + 1))
  [ "$(cat "$WINEPREFIX/drive_c/Counter.Txt")" = "$wine_expected" ] ||
    { echo "lost hits under Wine: $(cat "$WINEPREFIX/drive_c/Counter.Txt"), not $wine_expected" >&2; exit 1; }
  wineserver -k >/dev/null 2>&1 || true
  wine_json=$build/wine.json
fi

# Throughput from many hitters at once, each total checked exact.
: >"$build/throughput.txt"
for hitters in 1 4 16 64; do
  before=$(cat "$counter")
  "$build/bench/hammer" "$build/hit-counter" 5000 "$hitters" >>"$build/throughput.txt"
  after=$(cat "$counter")
  [ "$after" = $((before + 5000)) ] || { echo "lost hits: $before + 5000 gave $after" >&2; exit 1; }
done

python3 - "$build" "$runs" "$floor_kib" "$hit_kib" "$wine_json" "$wine_runs" \
  "$wine_floor_kib" "$wine_hit_kib" <<'PY' | tee "$build/results.md"
import json, sys
build, runs, floor_kib, hit_kib, wine_json, wine_runs, wine_floor_kib, wine_hit_kib = sys.argv[1:]
rows = {r["command"]: r for r in json.load(open(f"{build}/native.json"))["results"]}
us = lambda s: f"{s * 1e6:.0f}"
def row(name, r, runs, kib):
    return (f"| {name} | {runs} | {us(r['median'])} | {us(r['mean'])} | {us(r['user'])} "
            f"| {us(r['system'])} | {kib + ' KiB' if kib else ''} |")
print("| program | runs | median wall µs | mean wall µs | mean user µs | mean system µs | peak RSS |")
print("|---|---:|---:|---:|---:|---:|---:|")
print(row("do-nothing (static)", rows["do-nothing"], runs, floor_kib))
print(row("flush-once (static)", rows["flush-once"], runs, ""))
print(row("hit-counter (static)", rows["hit-counter"], runs, hit_kib))
if wine_json:
    wine = {r["command"]: r for r in json.load(open(wine_json))["results"]}
    print(row("do-nothing.exe under Wine", wine["do-nothing.exe (Wine)"], wine_runs, wine_floor_kib))
    print(row("hit-counter.exe under Wine", wine["hit-counter.exe (Wine)"], wine_runs, wine_hit_kib))
floor, flush, hit = rows["do-nothing"]["median"], rows["flush-once"]["median"], rows["hit-counter"]["median"]
flush_alone = flush - floor
print()
print(f"- flush alone (flush-once less do-nothing, medians): {us(flush_alone)} µs")
print(f"- hit / floor, median wall: {hit / floor:.2f}; target hit <= 1.5 x floor + flush = "
      f"{us(1.5 * floor + flush_alone)} µs: {'met' if hit <= 1.5 * floor + flush_alone else 'MISSED'} "
      f"({us(hit)} µs)")
print(f"- hit less the flush / floor, median wall: {(hit - flush_alone) / floor:.2f}")
ratio = int(hit_kib) / int(floor_kib)
print(f"- hit / floor, peak RSS: {ratio:.2f} (target <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'})")
print()
print("| hitters | seconds for 5,000 hits | hits per second | failed runs |")
print("|---:|---:|---:|---:|")
for line in open(f"{build}/throughput.txt"):
    hitters, failed, seconds, rate = line.split()
    print(f"| {hitters} | {float(seconds):.2f} | {rate} | {failed} |")
print()
print("Every hit counted: the counter file was checked exact after each measurement.")
PY
