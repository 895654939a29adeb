#!/usr/bin/env bash
# The page through web servers, for bench/run.sh (which builds the programs
# and sets up the counter files first): lighttpd as examples/lighttpd.conf
# sets it up (8 workers, #exec cmd), and nginx with fcgiwrap as
# examples/nginx.conf does, at several numbers of fcgiwrap children
# (WEB_CHILDREN, default "1 2 4 8 16 32"). Each server serves a page with the
# counter (the package's in-place set-up) and one whose program only prints a
# fixed fragment of the same length (bench/fragment.cc); lighttpd also one
# whose program does the least that a hit in place does and prints that
# fragment (flush-once locked). 20 clients
# (wrk, connections kept open) ask for one page, then the other, for
# WEB_SECONDS (default 5) each, in WEB_ROUNDS (default 3) rounds. Every
# response is checked (bench/check.lua), and the counter file must have
# counted every page served (and at most the 20 still under way at the end).
# Prints one line per measurement:
#
#   SERVER CHILDREN ROUND PAGE PAGES_PER_SECOND RESPONSES BAD
#
#   bash bench/web.sh BUILD ACCOUNT GROUP
#   bash bench/web.sh --plan     the milliseconds that its measurements are planned to take
#
# Before each measurement it says on stderr what runs and about how long the
# whole run has left (bench/progress.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${WEB_SECONDS:-5}
rounds=${WEB_ROUNDS:-3}
children_counts=${WEB_CHILDREN:-1 2 4 8 16 32}
clients=20
. bench/progress.sh
# The measurements: lighttpd's three pages, then nginx's two at each number
# of children, every round; each its seconds, and about one more for the
# count to settle before and after.
measurements=$((rounds * (3 + 2 * $(wc -w <<<"$children_counts"))))
measurement_ms=$(($(ms_of "$seconds") + 1000))
if [ "${1:-}" = --plan ]; then
  echo $((measurements * measurement_ms))
  exit 0
fi
build=$1 account=$2 group=$3
bin=$PWD/$build/bench
counter=$bin/package/Counter.Txt
# A port that is free now, unless WEB_PORT names one.
port=${WEB_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
web=$PWD/$build/web
site=$web/site
run=$web/run

fail() { echo "web: $*" >&2; exit 1; }
count_of() { tr -d '\0' <"$1"; }
. bench/settled.sh

# Whatever stops the measurement stops the servers it started.
server="" fcgi=""
stop_servers() {
  [ -n "$server" ] && kill -QUIT "$server" 2>/dev/null
  [ -n "$fcgi" ] && kill -TERM -- "-$fcgi" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop_servers EXIT

rm -rf "$web"
mkdir -p "$site" "$run"
chown "$account:$group" "$run"
# page NAME INCLUDE: the example page with INCLUDE where the counter goes.
page() {
  sed "s|<!--#exec cmd=\"@HIT_COUNTER@\" -->|$2|" examples/page.shtml >"$site/$1.shtml"
}
fill() {
  sed -e "s|@SITE@|$site|g" -e "s|@PORT@|$port|g" -e "s|@RUN@|$run|g" \
      -e "s|@USER@|$account|g" -e "s|@GROUP@|$group|g" \
      -e "s|@CGI@|$bin/hit-counter-package-cgi|g" \
      -e "s|@FCGI_SOCKET@|$run/fcgiwrap.socket|g" "$1"
}
wait_for_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "$1 did not answer on port $port"
}

# measure SERVER CHILDREN PAGE...: the rounds, each page in turn.
measure() {
  local what=$1 children=$2 round name before after output rate responses bad label
  shift 2
  label="nginx + fcgiwrap -c $children"
  [ "$what" = lighttpd ] && label="lighttpd, $children workers"
  for name in "$@"; do
    curl -fs "http://127.0.0.1:$port/$name.shtml" | grep -q 'Count-GIFs/[0-9].Gif' ||
      fail "$what: $name.shtml shows no digits"
  done
  for round in $(seq "$rounds"); do
    for name in "$@"; do
      progress_step "$label, round $round of $rounds: $name.shtml" "$measurement_ms"
      before=$(settled "$counter")
      output=$(wrk -t 4 -c "$clients" -d "${seconds}s" -s bench/check.lua \
        "http://127.0.0.1:$port/$name.shtml")
      rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")
      read -r _ responses bad < <(grep '^checked ' <<<"$output")
      grep -q 'Non-2xx\|Socket errors' <<<"$output" && fail "$what, $name.shtml: $output"
      [ "$bad" -eq 0 ] || fail "$what, $name.shtml: $bad of $responses responses were not a counted page"
      after=$(settled "$counter")
      if [ "$name" = counter ]; then
        [ $((after - before)) -ge "$responses" ] && [ $((after - before)) -le $((responses + clients)) ] ||
          fail "$what: $responses pages served, but the count went from $before to $after"
      else
        [ "$after" = "$before" ] || fail "$what: $name.shtml counted hits"
      fi
      echo "$what $children $round $name $rate $responses $bad"
    done
  done
}

progress_begin $((measurements * measurement_ms))
progress_part web "$measurements"
# lighttpd: #exec cmd, through /bin/sh, in each of its 8 workers.
page counter "<!--#exec cmd=\"$bin/hit-counter-package\" -->"
page fixed "<!--#exec cmd=\"$bin/fragment\" -->"
page least "<!--#exec cmd=\"$bin/flush-once locked $bin/package/least\" -->"
fill examples/lighttpd.conf >"$run/lighttpd.conf"
lighttpd -D -f "$run/lighttpd.conf" &
server=$!
wait_for_port lighttpd
measure lighttpd 8 fixed least counter
kill "$server"
wait "$server" || true
server=""

# nginx: the counter's internal location, and one like it for the fixed
# fragment; fcgiwrap runs either, as the account.
page counter '<!--# include virtual="/hit-counter" -->'
page fixed '<!--# include virtual="/fixed-fragment" -->'
fill examples/nginx.conf | python3 -c '
import re, sys
text = sys.stdin.read()
block = re.search(r"\n    # The counter, reached only.*?\n    }\n", text, re.S).group(0)
fixed = block.replace("location = /hit-counter", "location = /fixed-fragment").replace(
    sys.argv[1], sys.argv[2])
sys.stdout.write(text.replace(block, block + fixed))
' "$bin/hit-counter-package-cgi" "$bin/fragment-cgi" >"$run/nginx.conf"
grep -q 'location = /fixed-fragment' "$run/nginx.conf" || fail "the nginx example has no counter location"
for children in $children_counts; do
  rm -f "$run/fcgiwrap.socket"
  # In a process group of its own, stopped whole: its master forks a new
  # child for each one that dies.
  setsid setpriv --reuid="$account" --regid="$group" --clear-groups \
    fcgiwrap -c "$children" -s "unix:$run/fcgiwrap.socket" >"$run/fcgiwrap.log" 2>&1 &
  fcgi=$!
  for _ in $(seq 100); do [ -S "$run/fcgiwrap.socket" ] && break; sleep 0.05; done
  nginx -e "$run/nginx-error.log" -c "$run/nginx.conf" -g "daemon off;" &
  server=$!
  wait_for_port nginx
  measure nginx "$children" fixed counter
  kill -QUIT "$server"
  wait "$server" || true
  kill -TERM -- "-$fcgi" 2>/dev/null || true
  wait "$fcgi" || true
  server="" fcgi=""
done
