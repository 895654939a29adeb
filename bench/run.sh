#!/usr/bin/env bash
# Measures the release build's hit against the floor, and its throughput.
#
#   bash bench/run.sh [RUNS]        RUNS defaults to 2000 (at least 1000 for a median worth quoting)
#
# - Per hit: whole-process wall time (median and mean over RUNS rounds, each
#   round starting every program once in turn: bench/interleave.cc), user and
#   system time, and peak resident memory since the exec, beside the floor
#   (a static program of three instructions that only exits), static
#   do-nothing C programs on musl and on glibc, and each path's lone flush
#   (flush-once, on musl): the replacement with and without the directory's
#   flush, and the rewrite in place.
# - The hit on each path, on musl (what ships) and on glibc: a directory the
#   run may write (replaced), and a file that is rewritten in place (it
#   carries an ACL, or, for an account other than root, its directory is
#   closed).
# - The Windows program under Wine, as its own rows, when mingw-w64 and Wine
#   are installed (WINE_RUNS, default 500), built by the "windows" preset.
# - Throughput: 5,000 hits from 1, 4, 16 and 64 concurrent hitters on each
#   path, and the time a burst of 64 hits started at once takes, with the
#   counter file checked exact after each.
# The table is printed and written to build/bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" hyperfine time python3 acl

runs=${1:-2000}
wine_runs=${WINE_RUNS:-500}
build=build/bench
warmup=50
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target hit-counter hit-counter-in-place \
  hit-counter-glibc hit-counter-in-place-glibc floor do-nothing do-nothing-musl flush-once \
  interleave hammer >/dev/null
bin=$build/bench
counter=$build/var/Counter.Txt
in_place=$bin/in-place/Counter.Txt
mkdir -p "$build/var" "$bin/in-place"
chmod u+w "$bin/in-place"
rm -f "$counter" "$build/var/flush" "$build/var/flush.tmp" "$in_place"
echo 1 >"$in_place"
echo 0 >"$build/var/flush"
# Make the second counter file one that is rewritten in place.
if [ "$(id -u)" -eq 0 ]; then
  setfacl -m u:nobody:rw "$in_place"
else
  chmod a-w "$bin/in-place"
fi

fail() { echo "bench: $*" >&2; exit 1; }
check_count() { # FILE EXPECTED WHAT
  [ "$(tr -d '\0' <"$1")" = "$2" ] || fail "$3: the counter file holds $(tr -d '\0' <"$1"), not $2: hits were lost"
}

echo "== per hit: $runs rounds, each starting every program once in turn"
"$bin/interleave" "$runs" "$warmup" \
  floor="$bin/floor" \
  do-nothing-musl="$bin/do-nothing-musl" \
  do-nothing-glibc="$bin/do-nothing" \
  flush-in-place="$bin/flush-once in-place $build/var/flush" \
  flush-replace-only="$bin/flush-once replace-only $build/var/flush" \
  flush-replace="$bin/flush-once replace $build/var/flush" \
  hit-replace-musl="$build/hit-counter" \
  hit-in-place-musl="$bin/hit-counter-in-place" \
  hit-replace-glibc="$bin/hit-counter-glibc" \
  hit-in-place-glibc="$bin/hit-counter-in-place-glibc" | tee "$build/native.txt"
# Each counter file is hit by its musl and its glibc program, each run
# warmup + runs times, and 50 more times for the peak RSS.
check_count "$counter" $((2 * (warmup + runs + 50) + 1)) "the replaced counter file"
check_count "$in_place" $((2 * (warmup + runs + 50) + 1)) "the counter file in place"
[ "$(id -u)" -ne 0 ] || getfacl -p "$in_place" 2>/dev/null | grep -q '^user:nobody:rw-' ||
  fail "the in-place counter file lost its ACL"

# Peak resident memory under Wine: GNU time, whose figure includes its own
# copy before the exec, which Wine's own memory dwarfs anyway.
peak_kib() {
  local max=0 kib
  for _ in $(seq 200); do
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null </dev/null | tail -n 1)
    [ "$kib" -gt "$max" ] && max=$kib
  done
  echo "$max"
}

# The Windows program under Wine, in a prefix of the benchmark's own.
wine_json=""
if command -v i686-w64-mingw32-g++-win32 >/dev/null && command -v wine >/dev/null; then
  echo "== the Windows program under Wine ($wine_runs runs each)"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$(nproc)" --target hit-counter do-nothing >/dev/null
  export WINEPREFIX=$PWD/$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wineboot --init </dev/null
  hyperfine -N --style basic --warmup 10 --runs "$wine_runs" --export-json "$build/wine.json" \
    -n "do-nothing.exe (Wine)" "wine build/windows/bench/do-nothing.exe" \
    -n "hit-counter.exe (Wine)" "wine build/windows/hit-counter.exe" >/dev/null
  echo "$(peak_kib wine build/windows/bench/do-nothing.exe) $(peak_kib wine build/windows/hit-counter.exe)" \
    >"$build/wine-kib.txt"
  check_count "$WINEPREFIX/drive_c/Counter.Txt" $((10 + wine_runs + 200 + 1)) hit-counter.exe
  wineserver -k || true
  wine_json=$build/wine.json
fi

echo "== throughput"
: >"$build/throughput.txt"
for path in replace in-place; do
  program=$build/hit-counter file=$counter
  [ "$path" = in-place ] && program=$bin/hit-counter-in-place file=$in_place
  for hitters in 1 4 16 64; do
    before=$(tr -d '\0' <"$file")
    echo "$path $("$bin/hammer" "$program" 5000 "$hitters")" >>"$build/throughput.txt"
    check_count "$file" $((before + 5000)) "$path, $hitters hitters"
  done
  before=$(tr -d '\0' <"$file")
  for _ in 1 2 3 4 5; do echo "$path $("$bin/hammer" "$program" burst 64)" >>"$build/throughput.txt"; done
  check_count "$file" $((before + 5 * 64)) "$path, bursts"
done

python3 bench/report.py "$build" "$wine_json" "$wine_runs" | tee "$build/results.md"
