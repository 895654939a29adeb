#!/usr/bin/env bash
# The counter's page through nginx over FastCGI, for bench/run.sh (which
# builds the programs and sets up the package's counter directory first),
# beside what a site owner would otherwise run, in one interleaved run:
#
#   static       a static file of the same bytes as the counted page
#   fixed        hit-counter-fcgi's own loop answering a fixed fragment,
#                its connections kept as the package's are (an upstream of
#                the package's settings to its own socket)
#   fixed-flush  the same loop, kept alike, flushing a file of its own
#                (beside the counter file) once a batch before its answers,
#                and counting nothing: the best that one flush a batch lets
#                a count reach, its own work aside
#   libfcgi      a responder on Debian's libfcgi (64 threads), the same
#   fcgi         hit-counter-fcgi, counting in place (the package's set-up:
#                nginx keeps its connections to it, as the package's
#                snippet and its upstream in conf.d have it)
#   svg          the same responder, on the same socket and the same kept
#                connections, answering the image address /hit-counter.svg:
#                the SVG of the count, its digit pictures (the build's, of
#                the default style) embedded
#   cgi          hit-counter-cgi under fcgiwrap, as many children as cores
#   php-file     PHP-FPM (a worker per core, opcache): flock and rewrite of a file
#   php-fsync    the same, with fsync before the unlock
#   php-redis    PHP-FPM and Redis INCR, Redis's default persistence
#   php-aof      the same, Redis with appendonly and appendfsync always
#   fcgi-close   with FCGI_CLOSE=1, measured right after fcgi: the same
#                responder on the same socket, one connection per page
#                (fastcgi_pass to the socket itself, as the snippet had it
#                before nginx kept its connections)
#
# FCGI_PAGES, a list of the pages above, measures only those (the servers
# all start as ever): "fcgi fcgi-close" for a quick look at the two ways.
# FCGI_KEEPALIVE sets the idle connections that each nginx worker keeps
# (the upstream's keepalive), for a look at other values than the package's.
#
# Every page but the static one and the image is a .shtml page whose
# include nginx sends to its FastCGI server; the image's address is itself
# a FastCGI location, as the package's nginx snippet makes it; every server
# runs as the benchmark's account. For each round, each number of
# connections (FCGI_CONNECTIONS, default "1 16 64") and each page, wrk asks
# for FCGI_SECONDS (default 5); every response is checked (bench/check.lua,
# the image's by bench/check_svg.lua, which also reads the count each one
# shows: each once, and within what the counter file went through) and
# every counting page's count must have grown by the pages served. Prints
# first "svg-bytes COUNT STYLE BYTES", the size of the image of a 7-digit
# count in the pictures' style (whose pictures it checks against the
# build's own), then one line per measurement:
#
#   PAGE CONNECTIONS ROUND PAGES_PER_SECOND P99_MS RESPONSES NGINX_CPU% SERVER_CPU% FLUSHES DISK_WRITES
#
# (before each round's pages at one connection, "flush ROUND MS": one flush
# alone on the counter's disk, then)
#
# (FLUSHES: the responder's fsync calls, counted by a preloaded library,
# for fcgi; DISK_WRITES: writes completed by the counter's disk), then
# "rss CONNECTIONS KIB" for the responder (all its processes) with that many
# connections open,
# and "soak SECONDS KIB" every 30 s of a run of FCGI_SOAK seconds (default
# 600; 0 leaves it out) at 64 connections.
#
#   bash bench/fcgi.sh BUILD ACCOUNT GROUP
#   bash bench/fcgi.sh --plan    the milliseconds that its stages are planned to take
#
# Before each stage it says on stderr what runs and about how long the whole
# run has left (bench/progress.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FCGI_SECONDS:-5}
rounds=${FCGI_ROUNDS:-3}
connection_counts=${FCGI_CONNECTIONS:-1 16 64}
soak=${FCGI_SOAK:-600}
pages=${FCGI_PAGES:-static fixed fixed-flush libfcgi fcgi svg cgi php-file php-fsync php-redis php-aof}
[ "${FCGI_CLOSE:-0}" = 1 ] && ! grep -qw fcgi-close <<<"$pages" && pages=$(sed 's/\bfcgi\b/fcgi fcgi-close/' <<<"$pages")
. bench/progress.sh
# The stages: each page at each number of connections, every round (its
# seconds, and about one more for the count to settle before and after),
# the image of a 7-digit count looked at (about 1 s), the memory with
# connections held open (about 3 s), and the long run.
measurements=$((rounds * $(wc -w <<<"$connection_counts") * $(wc -w <<<"$pages")))
measurement_ms=$(($(ms_of "$seconds") + 1000))
svg_bytes_ms=1000
rss_ms=3000
planned_ms=$((measurements * measurement_ms + svg_bytes_ms + rss_ms + soak * 1000))
if [ "${1:-}" = --plan ]; then
  echo "$planned_ms"
  exit 0
fi
build=$1 account=$2 group=$3
bin=$PWD/$build/bench
counter=$bin/package/Counter.Txt
cores=$(nproc)
port=${FCGI_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
web=$PWD/$build/fcgi
run=$web/run
site=$web/site

fail() { echo "fcgi: $*" >&2; exit 1; }

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  sleep 1
  # (libfcgi's responder takes SIGTERM only as a wish to stop after the next request)
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
# start NAME COMMAND...: in a process group of its own, as the account.
start() {
  local name=$1
  shift
  setsid "$@" >"$run/$name.log" 2>&1 &
  pids+=($!)
}
wait_socket() {
  for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done
  fail "no socket $1"
}
# listen_and_run NAME SOCKET COMMAND...: a listening socket handed to the
# command as its standard input, as a socket unit or spawn-fcgi hands it.
listen_and_run() {
  local name=$1 socket=$2
  shift 2
  rm -f "$socket"
  start "$name" python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o666); s.listen(4096)
os.dup2(s.fileno(), 0); s.close()
os.execvp(sys.argv[2], sys.argv[2:])
' "$socket" setpriv --reuid="$account" --regid="$group" --clear-groups "$@"
  wait_socket "$socket"
}

rm -rf "$web"
mkdir -p "$site" "$run"
chown "$account:$group" "$run"
chmod 0755 "$web" "$site" "$run"

for name in $pages; do
  case $name in static | svg) continue ;; esac
  sed "s|<!--#exec cmd=\"@HIT_COUNTER@\" -->|<!--# include virtual=\"/$name\" -->|" \
    examples/page.shtml >"$site/$name.shtml"
done
digits='<IMG SRC="/Images/Count-GIFs/1.Gif" BORDER="0"><IMG SRC="/Images/Count-GIFs/2.Gif" BORDER="0"><IMG SRC="/Images/Count-GIFs/3.Gif" BORDER="0"><IMG SRC="/Images/Count-GIFs/4.Gif" BORDER="0"><IMG SRC="/Images/Count-GIFs/5.Gif" BORDER="0"><IMG SRC="/Images/Count-GIFs/6.Gif" BORDER="0">'
# The counted page's bytes, as a static file.
sed "s|<!--#exec cmd=\"@HIT_COUNTER@\" -->|$digits|" examples/page.shtml >"$site/static.shtml"

# The counters: the package's file (run.sh made its directory), at a count
# of six digits as the fixed fragment shows; PHP's own file; Redis's key.
printf 123456 >"$counter"
php_counter=$run/php-counter.txt
printf 123456 >"$php_counter"
chown "$account:$group" "$php_counter"
cp bench/peers/file.php bench/peers/redis.php "$run/"
flushes=$run/flushes
# The fixed loop's own file to flush, on the counter's disk.
fixed_flush=$(dirname "$counter")/fixed-flush
printf 123456 >"$fixed_flush"
chown "$account:$group" "$fixed_flush"
head -c 8 /dev/zero >"$flushes"
chmod 0666 "$flushes"

# The servers.
listen_and_run fixed "$run/fixed.socket" "$bin/fixed-responder"
# A copy of its own name, so that its CPU is told apart from the other's.
cp "$bin/fixed-responder" "$run/fixed-flusher"
listen_and_run fixed-flush "$run/fixed-flush.socket" env HC_FIXED_FLUSH="$fixed_flush" \
  "$run/fixed-flusher"
listen_and_run libfcgi "$run/libfcgi.socket" "$bin/libfcgi-fixed"
listen_and_run fcgi "$run/fcgi.socket" env LD_PRELOAD="$bin/libcount-flushes.so" \
  HC_FLUSH_COUNT="$flushes" "$bin/hit-counter-package-fcgi"
start fcgiwrap setpriv --reuid="$account" --regid="$group" --clear-groups \
  fcgiwrap -c "$cores" -s "unix:$run/fcgiwrap.socket"
wait_socket "$run/fcgiwrap.socket"
sed -e "s|@RUN@|$run|g" -e "s|@USER@|$account|g" -e "s|@GROUP@|$group|g" \
  -e "s|@CHILDREN@|$cores|g" bench/peers/php-fpm.conf >"$run/php-fpm.conf"
php_fpm=$(command -v php-fpm8.2 || command -v php-fpm || ls /usr/sbin/php-fpm* | head -1)
start php-fpm "$php_fpm" --nodaemonize --allow-to-run-as-root --fpm-config "$run/php-fpm.conf"
wait_socket "$run/php-fpm.socket"
for redis in redis aof; do
  mkdir -p "$run/$redis"
  chown "$account:$group" "$run/$redis"
  extra=()
  [ "$redis" = aof ] && extra=(--appendonly yes --appendfsync always)
  start "redis-$redis" setpriv --reuid="$account" --regid="$group" --clear-groups \
    redis-server --port 0 --unixsocket "$run/$redis.socket" --unixsocketperm 666 \
    --dir "$run/$redis" "${extra[@]}"
  wait_socket "$run/$redis.socket"
  redis-cli -s "$run/$redis.socket" SET hits 123456 >/dev/null
done

# nginx: as many workers as cores, so that it is not what limits.
# fastcgi_location NAME SOCKET [PARAM VALUE]...: the page's include location.
fastcgi_location() {
  local name=$1 socket=$2
  shift 2
  printf '\t\tlocation = /%s {\n\t\t\tinternal;\n\t\t\tinclude /etc/nginx/fastcgi_params;\n' "$name"
  while [ $# -gt 0 ]; do
    printf '\t\t\tfastcgi_param %s %s;\n' "$1" "$2"
    shift 2
  done
  printf '\t\t\tfastcgi_pass unix:%s;\n\t\t}\n' "$socket"
}
# The package's upstream (its conf.d file), its settings as they are, on
# the responder's socket here; the snippet's two locations reach the
# responder through it, keeping their connections.
upstream=$(sed -n '/^upstream /,/^}/p' packaging/snippets/nginx-upstream.conf.in |
  sed -e "s|unix:@RUN@/hit-counter-fcgi-www-data.socket|unix:$run/fcgi.socket|" -e 's/^/\t/')
grep -q "unix:$run/fcgi.socket;" <<<"$upstream" || fail "no upstream to the responder's socket in packaging/snippets/nginx-upstream.conf.in"
[ -n "${FCGI_KEEPALIVE:-}" ] && upstream=$(sed "s/\bkeepalive [0-9]*;/keepalive $FCGI_KEEPALIVE;/" <<<"$upstream")
# kept_location NAME UPSTREAM [internal]: a location that reaches its
# FastCGI server through UPSTREAM, keeping its connections.
kept_location() {
  printf '\t\tlocation = /%s {\n' "$1"
  [ -z "${3:-}" ] || printf '\t\t\tinternal;\n'
  printf '\t\t\tinclude /etc/nginx/fastcgi_params;\n\t\t\tfastcgi_keep_conn on;\n'
  printf '\t\t\tfastcgi_pass %s;\n\t\t}\n' "$2"
}
# The fixed fragment's loop reached the same way, so that the counted page
# is set against its own loop and not against a way of connecting.
upstream="$upstream
$(sed -e 's/upstream hit-counter-fcgi /upstream fixed-kept /' -e "s|unix:$run/fcgi.socket;|unix:$run/fixed.socket;|" <<<"$upstream")
$(sed -e 's/upstream hit-counter-fcgi /upstream fixed-flush-kept /' -e "s|unix:$run/fcgi.socket;|unix:$run/fixed-flush.socket;|" <<<"$upstream")"
locations=$(
  kept_location fixed fixed-kept internal
  kept_location fixed-flush fixed-flush-kept internal
  fastcgi_location libfcgi "$run/libfcgi.socket"
  kept_location fcgi hit-counter-fcgi internal
  # The same responder, one connection per page.
  grep -qw fcgi-close <<<"$pages" && fastcgi_location fcgi-close "$run/fcgi.socket"
  # The image: asked for by visitors themselves, not through an include.
  kept_location hit-counter.svg hit-counter-fcgi
  fastcgi_location cgi "$run/fcgiwrap.socket" SCRIPT_FILENAME "$bin/hit-counter-package-cgi"
  for php in php-file php-fsync; do
    fsync=()
    [ "$php" = php-fsync ] && fsync=(FSYNC 1)
    fastcgi_location "$php" "$run/php-fpm.socket" SCRIPT_FILENAME "$run/file.php" \
      COUNTER_FILE "$php_counter" "${fsync[@]}"
  done
  fastcgi_location php-redis "$run/php-fpm.socket" SCRIPT_FILENAME "$run/redis.php" \
    REDIS_SOCKET "$run/redis.socket"
  fastcgi_location php-aof "$run/php-fpm.socket" SCRIPT_FILENAME "$run/redis.php" \
    REDIS_SOCKET "$run/aof.socket"
)
cat >"$run/nginx.conf" <<EOF
worker_processes $cores;
pid $run/nginx.pid;
error_log $run/nginx-error.log;
events { worker_connections 8192; }
http {
	access_log off;
	include /etc/nginx/mime.types;
	client_body_temp_path $run/body;
	fastcgi_temp_path $run/fastcgi;
	proxy_temp_path $run/proxy;
	uwsgi_temp_path $run/uwsgi;
	scgi_temp_path $run/scgi;
$upstream
	server {
		listen 127.0.0.1:$port backlog=4096;
		root $site;
		location ~ \.shtml\$ {
			ssi on;
			add_header Cache-Control "no-store, no-cache, must-revalidate, max-age=0" always;
		}
$locations
	}
}
EOF
start nginx nginx -c "$run/nginx.conf" -g "daemon off;"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/static.shtml" && break; sleep 0.05; done

count_of() {
  case $1 in
    fcgi | fcgi-close | svg | cgi) tr -d '\0' <"$counter" ;;
    php-file | php-fsync) cat "$php_counter" ;;
    php-redis) redis-cli -s "$run/redis.socket" GET hits ;;
    php-aof) redis-cli -s "$run/aof.socket" GET hits ;;
    *) echo 0 ;;
  esac
}
. bench/settled.sh
# CPU ticks (user and system) of the processes whose command is NAME.
ticks_of() {
  local total=0 pid
  for pid in $(pgrep -x "$1"); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
server_command() {
  case $1 in
    fixed) echo fixed-responder ;;
    fixed-flush) echo fixed-flusher ;;
    libfcgi) echo libfcgi-fixed ;;
    fcgi | fcgi-close | svg) echo hit-counter-pac ;;
    cgi) echo fcgiwrap ;;
    php-*) echo php-fpm8.2 ;;
    *) echo none ;;
  esac
}
disk=$(basename "$(df --output=source "$counter" | tail -1)")
disk_writes() { awk -v d="$disk" '$3 == d { print $8 }' /proc/diskstats; }
flush_count() { od -An -tu8 "$flushes" | tr -d ' '; }
hz=$(getconf CLK_TCK)

# The address that wrk asks for, and the script that checks its answers.
address_of() {
  if [ "$1" = svg ]; then echo /hit-counter.svg; else echo "/$1.shtml"; fi
}
checker_of() {
  if [ "$1" = svg ]; then echo bench/check_svg.lua; else echo bench/check.lua; fi
}
for name in $pages; do
  [ "$name" = svg ] && continue
  curl -fs "http://127.0.0.1:$port/$name.shtml" | grep -q 'Count-GIFs/[0-9].Gif' ||
    fail "$name.shtml shows no digits: $(curl -s "http://127.0.0.1:$port/$name.shtml" | head -c 300)"
done


# What a progress line calls each page.
label_of() {
  case $1 in
    static) echo "the static file" ;;
    fixed) echo "hit-counter-fcgi's fixed fragment" ;;
    fixed-flush) echo "the fixed fragment, a flush a batch" ;;
    libfcgi) echo "the libfcgi responder" ;;
    fcgi) echo "hit-counter-fcgi" ;;
    fcgi-close) echo "hit-counter-fcgi, a connection per page" ;;
    svg) echo "hit-counter-fcgi's image" ;;
    cgi) echo "hit-counter-cgi under fcgiwrap" ;;
    php-file) echo "PHP-FPM's file page" ;;
    php-fsync) echo "PHP-FPM's file page with fsync" ;;
    php-redis) echo "PHP-FPM's Redis page" ;;
    php-aof) echo "PHP-FPM's Redis page, appendfsync always" ;;
  esac
}
progress_begin "$planned_ms"
progress_part fcgi $((measurements + 2 + (soak > 0 ? 1 : 0)))
# The image of a 7-digit count: its size, and its pictures the build's own
# of the default style, in the count's order. The count is put back after.
progress_step "the image of a 7-digit count" "$svg_bytes_ms"
printf 1234567 >"$counter"
curl -fs -D "$run/svg.headers" -o "$run/svg.svg" "http://127.0.0.1:$port/hit-counter.svg" ||
  fail "/hit-counter.svg: $(curl -s "http://127.0.0.1:$port/hit-counter.svg" | head -c 300)"
python3 - "$run/svg.headers" "$run/svg.svg" "$bin/Images/Count-GIFs" <<'EOF' || fail "/hit-counter.svg is not the count's picture"
import base64, re, sys
headers, body, pictures = open(sys.argv[1]).read(), open(sys.argv[2], "rb").read(), sys.argv[3]
assert re.search(r"(?im)^content-type: image/svg\+xml\s*$", headers), headers
title = re.search(rb"<title>(\d+)</title>", body).group(1).decode()
shown = [base64.b64decode(m) for m in re.findall(rb'href="data:image/gif;base64,([^"]*)"', body)]
assert title == "1234567" and shown == [open(f"{pictures}/{d}.Gif", "rb").read() for d in title], title
EOF
style=$(basename "$(dirname "$(readlink "$bin/Images/Count-GIFs/0.Gif")")")
echo "svg-bytes 1234567 $style $(stat -c %s "$run/svg.svg")"
printf 123456 >"$counter"
# One flush alone, as the counter's disk gives it in this round (the
# report's own measure, in the counter's directory): the bound that one
# flush a page sets at one connection is taken with it, in the same rounds
# as the pages.
flush_alone_ms() {
  python3 -c 'import sys; sys.path.insert(0, "bench"); import fcgi_report
print(f"{fcgi_report.flush_ms(sys.argv[1]):.3f}")' "$(dirname "$counter")"
}
for round in $(seq "$rounds"); do
  for connections in $connection_counts; do
    threads=$((connections < 8 ? connections : 8))
    [ "$connections" = 1 ] && echo "flush $round $(flush_alone_ms)"
    for name in $pages; do
      progress_step "$(label_of "$name") at $(counted "$connections" connection), round $round of $rounds" \
        "$measurement_ms"
      before=$(settled "$name")
      nginx_before=$(ticks_of nginx)
      server_before=$(ticks_of "$(server_command "$name")")
      flushes_before=$(flush_count)
      writes_before=$(disk_writes)
      output=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency -s "$(checker_of "$name")" \
        "http://127.0.0.1:$port$(address_of "$name")")
      nginx_after=$(ticks_of nginx)
      server_after=$(ticks_of "$(server_command "$name")")
      after=$(settled "$name")
      flushes_after=$(flush_count)
      writes_after=$(disk_writes)
      rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")
      p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 }
        else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 }
        print v }' <<<"$output")
      read -r _ responses bad < <(grep '^checked ' <<<"$output")
      grep -q 'Non-2xx\|Socket errors' <<<"$output" && fail "$name at $connections: $output"
      [ "$bad" -eq 0 ] || fail "$name at $connections: $bad of $responses responses were not a counted page"
      case $name in
        static | fixed | fixed-flush | libfcgi) ;;
        *)
          [ $((after - before)) -ge "$responses" ] && [ $((after - before)) -le $((responses + connections)) ] ||
            fail "$name at $connections: $responses pages served, but the count went from $before to $after" ;;
      esac
      # The image's counts: one per response, each once, each a value that
      # the counter file held in this measurement (a hit shows the count
      # before its own).
      if [ "$name" = svg ]; then
        read -r _ distinct repeated lowest highest < <(grep '^shown ' <<<"$output")
        [ "$distinct" -eq "$responses" ] && [ "$repeated" -eq 0 ] && [ "$lowest" -ge "$before" ] &&
          [ "$highest" -lt "$after" ] ||
          fail "svg at $connections: $responses images showed $distinct counts ($repeated shown again), $lowest to $highest, while the count went from $before to $after"
      fi
      cpu() { awk -v t="$1" -v s="$seconds" -v hz="$hz" 'BEGIN { printf "%.0f", 100 * t / hz / s }'; }
      echo "$name $connections $round $rate $p99 $responses $(cpu $((nginx_after - nginx_before))) $(cpu $((server_after - server_before))) $((flushes_after - flushes_before)) $((writes_after - writes_before))"
    done
  done
done

# The responder's resident memory with many connections open at once: all
# its processes together (the workers and the one that starts them).
rss() {
  local total=0 pid
  for pid in $(pgrep -x hit-counter-pac); do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
progress_step "hit-counter-fcgi's memory with 64 and 1024 connections open" "$rss_ms"
# The connections that nginx keeps to the responder are closed by nginx
# after the upstream's keepalive_timeout: "rss 0" is measured once none is
# left open (up to 15 s, which the plan leaves out).
for _ in $(seq 150); do
  [ "$(awk -v p="$run/fcgi.socket" '$8 == p && $6 == "03"' /proc/net/unix | wc -l)" = 0 ] && break
  sleep 0.1
done
echo "rss 0 $(rss)"
for open in 64 1024; do
  python3 - "$run/fcgi.socket" "$open" $(pgrep -x hit-counter-pac) <<'EOF'
import socket, struct, sys, time
path, count, pids = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    # a request begun: the connection is read and held, as one under way is
    s.sendall(struct.pack(">BBHHBB", 1, 1, 1, 8, 0, 0) + struct.pack(">HB5x", 1, 0))
    held.append(s)
time.sleep(1)
rss = 0
for pid in pids:
    with open(f"/proc/{pid}/status") as status:
        rss += int(next(l.split()[1] for l in status if l.startswith("VmRSS:")))
print(f"rss {count} {rss}")
EOF
done

if [ "$soak" -gt 0 ]; then
  progress_step "hit-counter-fcgi's memory over $soak s at 64 connections" $((soak * 1000))
  wrk -t 8 -c 64 -d "${soak}s" -s bench/check.lua "http://127.0.0.1:$port/fcgi.shtml" >"$run/soak.txt" &
  soaker=$!
  for t in $(seq 30 30 "$soak"); do
    sleep 30
    echo "soak $t $(rss)"
  done
  wait "$soaker"
  read -r _ responses bad < <(grep '^checked ' "$run/soak.txt")
  [ "$bad" -eq 0 ] || fail "soak: $bad of $responses responses were not a counted page"
fi
