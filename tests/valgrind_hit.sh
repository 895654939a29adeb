#!/usr/bin/env bash
# Runs hits under valgrind's memcheck: the first on a new counter file, the
# next on the file it left. Any memory error or leak fails.
#
#   valgrind_hit.sh VALGRIND PROGRAM COUNTER_DIRECTORY
set -euo pipefail
valgrind=$1 program=$2 folder=$3
rm -rf "$folder"
mkdir -p "$folder"
for expected in 1 2; do
  out=$("$valgrind" -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=all --track-fds=yes "$program" 2>"$folder/valgrind.log") ||
    { cat "$folder/valgrind.log"; echo "valgrind found errors (status $?)"; exit 1; }
  # --track-fds lists each descriptor open at exit; those the run opened itself
  # are the ones not marked as inherited from whatever started it.
  left_open=$(awk '/Open file descriptor/ { fd = $0; getline; if ($0 !~ /inherited from parent/) print fd }' \
              "$folder/valgrind.log")
  [ -z "$left_open" ] || { cat "$folder/valgrind.log"; echo "left open: $left_open"; exit 1; }
  [ "$out" = "<IMG SRC=\"/Images/Count-GIFs/$expected.Gif\" BORDER=\"0\">" ] ||
    { echo "hit $expected showed: $out"; exit 1; }
done
echo "valgrind: 2 hits, no errors, no leaks"
