#!/bin/sh
# A page-hit counter in POSIX shell (with util-linux's flock and coreutils'
# sync), for the benchmark's comparison: shows the count in COUNT_FILE as
# digit pictures and stores the count plus one, under a lock on the file,
# flushed to disk (sync FILE is fsync) before the lock is let go.
#
#   counter.sh COUNT_FILE
set -eu
file=$1
exec 9<"$file"
flock 9
count=
read -r count <&9 || true
case $count in '' | *[!0-9]*) count=1 ;; esac
# Written over the old text, never cut: a count only ever grows longer.
printf %s $((count + 1)) 1<>"$file"
sync "$file"
exec 9<&-
out=
rest=$count
while [ -n "$rest" ]; do
  digit=${rest%"${rest#?}"}
  rest=${rest#?}
  out="$out<IMG SRC=\"/Images/Count-GIFs/$digit.Gif\" BORDER=\"0\">"
done
printf %s "$out"
