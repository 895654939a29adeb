#!/usr/bin/env bash
# Measures the release build's hit against the process floor, on the
# package's set-up, in one run; run by root (it sets up the accounts' files
# and becomes the web server's account for the runs).
#
#   sudo bash bench/run.sh [RUNS]     RUNS defaults to 2000 (at least 1000 for a median worth quoting)
#
# Every run is started as `nobody` (group nogroup), the web server's account
# here, by the measuring program itself, which takes on that account before
# it starts anything: no wrapper process per run. The set-ups, as the
# package makes them:
# - in place (the package's): the counter directory root:nogroup 0750,
#   Counter.Txt and Counter.Txt.lock nobody:nogroup 0640;
# - replacement: the directory nobody:nogroup 0750, which the account may
#   write, the same files.
#
# - Per hit: whole-process wall time (median and mean over RUNS rounds, each
#   round starting every program once in turn: bench/interleave.cc), user and
#   system time, and peak resident memory since the exec, beside the floor
#   (a static program of three instructions that only exits), static
#   do-nothing C programs on musl and on glibc, and each path's lone flush
#   (flush-once, on musl).
# - The Windows program under Wine, as its own rows, when mingw-w64 and Wine
#   are installed (WINE_RUNS, default 500; 0 leaves it out).
# - Throughput at 1, 4, 16 and 64 concurrent hitters: in rounds (TP_ROUNDS,
#   default 5), each round running the floor, the in-place flush alone, the
#   least that a hit in place does (flush-once locked: flock, open, read,
#   write, unlock, fsync, output), the program on each set-up and the Perl, Python,
#   PHP and shell counters of bench/others for TP_SECONDS (default 1) in turn. Every run's output is read: each number must be
#   shown exactly once, from the count the file held, and the file must hold
#   the count plus the runs after each. Then bursts of 64 hits started at
#   once, checked the same way.
# - Through web servers (bench/web.sh): lighttpd as examples/lighttpd.conf
#   sets it up, and nginx with fcgiwrap as examples/nginx.conf, at several
#   numbers of fcgiwrap children, each serving a page with the counter and
#   one with a program that only prints a fixed fragment (lighttpd also one
#   with the least locked hit), to 20 clients (wrk).
#   WEB=0 leaves the web servers out, for a quicker look at the program alone.
# - The FastCGI page (bench/fcgi.sh): hit-counter-fcgi through nginx, its
#   page and its SVG image (/hit-counter.svg, the build's own pictures),
#   beside a static file, a fixed-fragment responder, hit-counter-cgi under
#   fcgiwrap, and PHP-FPM pages counting in a file or in Redis, at 1, 16 and
#   64 connections, then its memory with many connections and over a
#   10-minute run (FCGI_SOAK seconds). FCGI=0 leaves it out.
# The table is printed and written to build/bench/results.md, and charts of
# the throughput and of the FastCGI page (bench/charts.py) beside it, drawn
# from the medians that the report scripts write there (bench-per-hit.tsv,
# bench-fcgi.tsv). Before it
# installs or starts anything, it names the packages that it is about to
# install and says how long it loads every core: about half an hour at the
# defaults, about ten minutes with FCGI=0. Before each stage it says on
# stderr what runs now and about how long the run has left
# (bench/progress.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "bench: run by root (sudo bash bench/run.sh): it sets up the package's accounts" >&2; exit 1; }
. scripts/deps.sh
# python3-matplotlib draws the charts, run by Debian's own /usr/bin/python3,
# whose package it is.
bench_packages=(hyperfine time python3 perl php-cli util-linux coreutils lighttpd nginx-light
  fcgiwrap wrk strace python3-matplotlib)
# The FastCGI page's peers: PHP-FPM with Redis, and libfcgi for a responder
# built on it.
[ "${FCGI:-1}" != 0 ] && bench_packages+=(php-fpm php-redis redis-server libfcgi-dev spawn-fcgi)
# What the run asks of the machine, said before it installs or starts
# anything: the packages that it installs, and how long it keeps every core
# busy. At the defaults the rounds per hit, Wine, the throughput (4 numbers
# of hitters, 5 rounds, 9 programs, 1 s each) and the web servers (3 rounds
# of 5 s of 3 lighttpd pages and of 2 nginx pages at 6 numbers of children)
# take about ten minutes; the FastCGI page, 3 rounds of 5 s of 10 pages at 3
# numbers of connections, about nine, and its memory's run ten more.
if [ "${FCGI:-1}" != 0 ]; then
  echo "bench: at its defaults this run loads every core for about half an hour, ten minutes of it the FastCGI page's memory run (FCGI=0 leaves that page out: about ten minutes in all)"
else
  echo "bench: at its defaults this run loads every core for about ten minutes (FCGI=0: the FastCGI page left out)"
fi
[ -n "$(missing_packages "${BUILD_PACKAGES[@]}" "${bench_packages[@]}")" ] ||
  echo "bench: every package it uses is installed already"
ensure_packages --for "the benchmark's tools and servers" "${BUILD_PACKAGES[@]}" "${bench_packages[@]}"
umask 022

runs=${1:-2000}
wine_runs=${WINE_RUNS:-500}
tp_rounds=${TP_ROUNDS:-5}
tp_seconds=${TP_SECONDS:-1}
account=nobody group=nogroup
build=build/bench
warmup=50
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target hit-counter hit-counter-package \
  hit-counter-package-cgi hit-counter-package-glibc hit-counter-glibc floor do-nothing \
  do-nothing-musl flush-once fragment fragment-cgi interleave hammer >/dev/null
[ "${FCGI:-1}" != 0 ] && cmake --build --preset bench -j "$(nproc)" --target hit-counter-package-fcgi \
  fixed-responder count-flushes >/dev/null && { cmake --build --preset bench --target libfcgi-fixed >/dev/null 2>&1 || true; }
bin=$build/bench
replaced=$build/var          # the replacement set-up: the account's directory
package=$bin/package         # the in-place set-up: root's directory
others=$bin/others           # the other counters' files, set up as the package's
chmod a+rx build "$build" "$bin"

fail() { echo "bench: $*" >&2; exit 1; }
count_of() { tr -d '\0' <"$1"; }
check_count() { # FILE EXPECTED WHAT
  [ "$(count_of "$1")" = "$2" ] || fail "$3: the counter file holds $(count_of "$1"), not $2: hits were lost"
}
# account_file DIR NAME TEXT: a file of the account's, as the package makes it.
account_file() {
  rm -f "$1/$2"
  printf %s "$3" >"$1/$2"
  chown "$account:$group" "$1/$2"
  chmod 0640 "$1/$2"
}

rm -rf "$replaced" "$package" "$others"
# No chart or medians of an earlier run left beside this run's results.
rm -f "${build:?}"/bench-*.tsv "${build:?}"/bench-*.svg
mkdir -p "$replaced" "$package" "$others"
chown "$account:$group" "$replaced"
chown "root:$group" "$package" "$others"
chmod 0750 "$replaced" "$package" "$others"
# Counts of six digits, as long as the fixed fragment that the servers' other
# page shows.
for dir in "$replaced" "$package"; do
  account_file "$dir" Counter.Txt 100000
  account_file "$dir" Counter.Txt.lock ""
  account_file "$dir" flush 0
  account_file "$dir" least 0
done
for other in perl python php sh; do account_file "$others" "$other.txt" 100000; done

# The throughput's programs: NAME COMMAND COUNT_FILE (none for the floor,
# which shows nothing).
contenders=(
  "floor|$bin/floor|"
  "flush|$bin/flush-once in-place $package/flush|"
  "least|$bin/flush-once locked $package/least|"
  "in-place|$bin/hit-counter-package|$package/Counter.Txt"
  "replace|$build/hit-counter|$replaced/Counter.Txt"
  "perl|$PWD/bench/others/counter.pl $others/perl.txt|$others/perl.txt"
  "python|$PWD/bench/others/counter.py $others/python.txt|$others/python.txt"
  "php|$PWD/bench/others/counter.php $others/php.txt|$others/php.txt"
  "sh|$PWD/bench/others/counter.sh $others/sh.txt|$others/sh.txt"
)
hitter_counts="1 4 16 64"
with_wine=false
[ "$wine_runs" -gt 0 ] && command -v i686-w64-mingw32-g++-win32 >/dev/null && command -v wine >/dev/null &&
  with_wine=true

# The run's stages, planned for its progress lines (bench/progress.sh): a
# round per hit takes about 8 ms (the ten programs' medians on the
# development machine, added), over the warm-up, the rounds and the 50 for
# the peak RSS; a run under Wine about 50 ms, over hyperfine's two programs
# and the 400 runs for their peak RSS, and its prefix about 20 s to set up;
# the throughput each program's seconds, at each number of hitters, every
# round; the bursts about a second. web.sh and fcgi.sh plan their own.
. bench/progress.sh
per_hit_ms=$(((warmup + runs + 50) * 8))
wine_ms=0
$with_wine && wine_ms=$((20000 + (2 * (10 + wine_runs) + 400) * 50))
tp_steps=$(($(wc -w <<<"$hitter_counts") * tp_rounds))
tp_step_ms=$((${#contenders[@]} * $(ms_of "$tp_seconds")))
bursts_ms=1000
web_ms=0
[ "${WEB:-1}" != 0 ] && web_ms=$(bash bench/web.sh --plan)
fcgi_ms=0
[ "${FCGI:-1}" != 0 ] && fcgi_ms=$(bash bench/fcgi.sh --plan)
progress_begin $((per_hit_ms + wine_ms + tp_steps * tp_step_ms + bursts_ms + web_ms + fcgi_ms))

echo "== per hit: $runs rounds, each starting every program once in turn, as $account"
progress_part per-hit 1
progress_step "$runs rounds of the ten programs, as $account" "$per_hit_ms"
"$bin/interleave" --as "$account" "$runs" "$warmup" \
  floor="$bin/floor" \
  do-nothing-musl="$bin/do-nothing-musl" \
  do-nothing-glibc="$bin/do-nothing" \
  flush-in-place="$bin/flush-once in-place $package/flush" \
  flush-replace-only="$bin/flush-once replace-only $replaced/flush" \
  flush-replace="$bin/flush-once replace $replaced/flush" \
  hit-replace-musl="$build/hit-counter" \
  hit-in-place-musl="$bin/hit-counter-package" \
  hit-replace-glibc="$bin/hit-counter-glibc" \
  hit-in-place-glibc="$bin/hit-counter-package-glibc" | tee "$build/native.txt"
# Each counter file is hit by its musl and its glibc program, each run
# warmup + runs times, and 50 more times for the peak RSS.
check_count "$replaced/Counter.Txt" $((2 * (warmup + runs + 50) + 100000)) "the replaced counter file"
check_count "$package/Counter.Txt" $((2 * (warmup + runs + 50) + 100000)) "the counter file in place"
[ "$(stat -c %U:%G:%a "$package/Counter.Txt")" = "$account:$group:640" ] ||
  fail "the counter file in place is no longer $account:$group 0640"
[ ! -e "$package/Counter.Txt.tmp" ] || fail "a run made a temporary file in root's directory"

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
if $with_wine; then
  echo "== the Windows program under Wine ($wine_runs runs each)"
  progress_part wine 1
  progress_step "hit-counter.exe and do-nothing.exe under Wine, $wine_runs runs each" "$wine_ms"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$(nproc)" --target hit-counter do-nothing >/dev/null
  # (TMPDIR: the Wine server's directory, which it leaves behind, in the
  # prefix rather than /tmp.)
  export WINEPREFIX=$PWD/$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX/tmp"
  tmpdir_before=${TMPDIR-}
  export TMPDIR=$WINEPREFIX/tmp
  wineserver -p
  wineboot --init </dev/null
  hyperfine -N --style basic --warmup 10 --runs "$wine_runs" --export-json "$build/wine.json" \
    -n "do-nothing.exe (Wine)" "wine build/windows/bench/do-nothing.exe" \
    -n "hit-counter.exe (Wine)" "wine build/windows/hit-counter.exe" >/dev/null
  echo "$(peak_kib wine build/windows/bench/do-nothing.exe) $(peak_kib wine build/windows/hit-counter.exe)" \
    >"$build/wine-kib.txt"
  check_count "$WINEPREFIX/drive_c/Counter.Txt" $((10 + wine_runs + 200 + 1)) hit-counter.exe
  wineserver -k || true
  unset WINEPREFIX TMPDIR
  [ -z "$tmpdir_before" ] || export TMPDIR=$tmpdir_before
  wine_json=$build/wine.json
fi

echo "== throughput: $tp_rounds rounds of $tp_seconds s per program and number of hitters, as $account"
progress_part throughput $((tp_steps + 1))
: >"$build/throughput.txt"
for hitters in $hitter_counts; do
  for round in $(seq "$tp_rounds"); do
    progress_step "round $round of $tp_rounds at $(counted "$hitters" hitter): ${#contenders[@]} programs, $tp_seconds s each" \
      "$tp_step_ms"
    for contender in "${contenders[@]}"; do
      IFS='|' read -r name command file <<<"$contender"
      shown=()
      [ -n "$file" ] && before=$(count_of "$file") && shown=(--shown "$before")
      result=$("$bin/hammer" --as "$account" "${shown[@]}" "$command" "$hitters" "$tp_seconds") ||
        fail "$name, $hitters hitters: $result"
      echo "$name $round $result" | tee -a "$build/throughput.txt"
      if [ -n "$file" ]; then
        read -r _ started _ <<<"$result"
        check_count "$file" $((before + started)) "$name, $hitters hitters"
      fi
    done
  done
done
: >"$build/bursts.txt"
progress_step "bursts of 64 hits started at once, 5 on each set-up" "$bursts_ms"
for path in in-place replace; do
  program=$bin/hit-counter-package file=$package/Counter.Txt
  [ "$path" = replace ] && program=$build/hit-counter file=$replaced/Counter.Txt
  for _ in 1 2 3 4 5; do
    before=$(count_of "$file")
    result=$("$bin/hammer" --as "$account" --shown "$before" "$program" burst 64) ||
      fail "$path, a burst: $result"
    echo "$path $result" | tee -a "$build/bursts.txt"
    check_count "$file" $((before + 64)) "$path, a burst"
  done
done

if [ "${WEB:-1}" != 0 ]; then
  echo "== through web servers"
  BENCH_AFTER_MS=$fcgi_ms bash bench/web.sh "$build" "$account" "$group" | tee "$build/web.txt"
else
  : > "$build/web.txt"
fi

python3 bench/report.py "$build" "$wine_json" "$wine_runs" | tee "$build/results.md"
/usr/bin/python3 bench/charts.py "$build" per-hit

if [ "${FCGI:-1}" != 0 ]; then
  echo "== the FastCGI page"
  BENCH_AFTER_MS=0 bash bench/fcgi.sh "$build" "$account" "$group" | tee "$build/fcgi.txt"
  { echo; echo "### The FastCGI page"; echo; python3 bench/fcgi_report.py "$build/fcgi.txt" "$package" \
    "$build/bench-fcgi.tsv"; } | tee -a "$build/results.md"
  /usr/bin/python3 bench/charts.py "$build" fcgi
fi
echo "bench: the results in $build/results.md, the charts beside them: $(cd "$build" && echo bench-*.svg)" >&2
