#!/usr/bin/env bash
# Makes both packages with the package command (scripts/package.sh), twice,
# and checks that the two builds are the same bytes; unpacks each and checks
# what it holds, what lintian says of the Debian one and what a manual-page
# linter says of its manual pages. As root on a machine without hit-counter,
# it then installs the Debian package for real and follows the README's
# server sections as they are written, on Debian's Apache, lighttpd, nginx
# and Caddy (nginx and Caddy through the package's FastCGI responder, which
# its init script starts, as on a machine without systemd): each counts, a failing hit leaves the program's line in that
# server's log and not in the page, and a HEAD request counts nothing. Then
# it removes the package, installs it again and purges it, with the README's
# lines left in place: every server's configuration test passes and its page
# shows no error text each time, and the reinstall brings back what was
# switched on. It also switches the digit pictures between styles with
# update-alternatives and sees every server serve the new ones, with nothing
# else touched. The Windows zip's programs run under Wine.
#
#   tests/packages/check.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$build/package-check
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
pictures="0 1 2 3 4 5 6 7 8 9 -"
styles="amber led odometer sans pixel"
docs="README.md.gz copyright changelog.gz"
examples="lighttpd.conf apache2.conf nginx.conf Caddyfile iis-web.config page.shtml"
snippets="/etc/apache2/conf-available/hit-counter.conf /etc/caddy/hit-counter.caddyfile /etc/lighttpd/conf-available/50-hit-counter.conf /etc/nginx/snippets/hit-counter.conf"
one='<IMG SRC="/Images/Count-GIFs/1.Gif" BORDER="0">'
readme=$repo/README.md
version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)

echo "== the package command, twice"
out=$repo/build/package
for round in 1 2; do
  bash "$repo/scripts/package.sh" >"$work/package-$round.log" 2>&1 || { cat "$work/package-$round.log"; exit 1; }
  mkdir -p "$work/round-$round"
  cp "$out"/hit-counter_*_*.deb "$out"/win32/hit-counter-*-win32.zip "$work/round-$round/"
done
deb=$(ls "$work"/round-1/hit-counter_*_*.deb)
zip=$(ls "$work"/round-1/hit-counter-*-win32.zip)
[ "$(basename "$deb")" = "hit-counter_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "the package is $(basename "$deb"), not version $version"
cmp -s "$deb" "$work/round-2/$(basename "$deb")" || fail "two builds of the same tree differ: $(basename "$deb")"

echo "== Debian package"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -e "$deb" "$work/deb-control"
for p in hit-counter hit-counter-cgi; do
  expect_file "$work/deb/usr/bin/$p"
  file "$work/deb/usr/bin/$p" | grep -q 'statically linked' || fail "$p is not static"
  file "$work/deb/usr/bin/$p" | grep -q ', stripped' || fail "$p is not stripped"
  grep -qa "$repo" "$work/deb/usr/bin/$p" && fail "$p holds the build's path"
  expect_file "$work/deb/usr/share/man/man1/$p.1.gz"
done
for s in $styles; do
  for set in "$s" "$s-2x"; do
    for p in $pictures; do expect_file "$work/deb/usr/share/hit-counter/styles/$set/$p.Gif"; done
  done
done
# The served folder is the alternative hit-counter-digits, made on install:
# the package ships no pictures there.
[ -n "$(ls -A "$work/deb/usr/share/hit-counter/Images/Count-GIFs")" ] && fail "the package ships pictures in the served folder"
for d in $docs; do expect_file "$work/deb/usr/share/doc/hit-counter/$d"; done
for e in $examples; do expect_file "$work/deb/usr/share/doc/hit-counter/examples/$e"; done
grep -q '@[A-Z_]*@' "$work/deb/usr/share/doc/hit-counter/examples/page.shtml" &&
  fail "the example page still holds a placeholder"
for s in $snippets; do expect_file "$work/deb$s"; done
responder_files="/etc/init.d/hit-counter-fcgi /etc/logrotate.d/hit-counter-fcgi"
for f in /usr/sbin/hit-counter-fcgi /lib/systemd/system/hit-counter-fcgi.socket \
         /lib/systemd/system/hit-counter-fcgi.service /usr/share/man/man8/hit-counter-fcgi.8.gz \
         $responder_files; do
  expect_file "$work/deb$f"
done
[ "$(sort "$work/deb-control/conffiles")" = "$(printf '%s\n' $snippets $responder_files | sort)" ] ||
  fail "conffiles lists: $(cat "$work/deb-control/conffiles")"
grep -q '^Suggests:.*spawn-fcgi' "$work/deb-control/control" || fail "no Suggests: spawn-fcgi"
musl=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' musl-dev)
grep -qxF "Built-Using: $musl" "$work/deb-control/control" ||
  fail "Built-Using does not name $musl: $(grep Built-Using "$work/deb-control/control")"
# The counter file's directory is the package's state, made by postinst:
# dpkg must not own it, or purging it would leave it behind with a warning.
[ -e "$work/deb/var" ] && fail "the package ships /var"
# Every maintainer script's server step is debhelper's where debhelper has one.
grep -q 'apache2-maintscript-helper' "$work/deb-control/postinst" || fail "postinst has no dh_apache2 step"
grep -q 'update-alternatives --install' "$work/deb-control/postinst" || fail "postinst makes no alternative"
grep -q 'deb-systemd-helper' "$work/deb-control/postinst" || fail "postinst has no dh_installsystemd step"
grep -q 'update-rc.d hit-counter-fcgi' "$work/deb-control/postinst" || fail "postinst has no dh_installinit step"
# The units as systemd reads them (where systemd-analyze is here).
if command -v systemd-analyze >/dev/null; then
  verified=$(cd "$work/deb/lib/systemd/system" && SYSTEMD_LOG_LEVEL=warning \
    systemd-analyze verify --man=no --recursive-errors=no ./hit-counter-fcgi.socket ./hit-counter-fcgi.service 2>&1 |
    grep -v 'hit-counter-fcgi: No such file\|Command /usr/sbin/hit-counter-fcgi is not executable\|Failed to prepare filename' || true)
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
fi

echo "-- lintian"
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" >"$work/lintian.log" 2>&1 &&
  status=0 || status=$?
findings=$(grep -v 'running with root privileges' "$work/lintian.log" || true)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
  cat "$work/lintian.log"
  fail "lintian is not quiet"
else
  echo "lintian: quiet"
fi

echo "-- the manual pages"
for p in hit-counter.1 hit-counter-cgi.1 hit-counter-fcgi.8; do
  page=$work/deb/usr/share/man/man${p##*.}/$p.gz
  p=${p%.*}
  lint=$(mandoc -T lint -W style "$page" 2>&1) || true
  [ -z "$lint" ] || fail "mandoc -T lint $p.1: $lint"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $p: $warnings"
  grep -q "\"hit-counter $version\"" <(zcat "$page") || fail "$p does not say version $version"
  # Every page it names is this package's or one that the servers' packages
  # install here.
  for ref in $(zcat "$page" | sed -n 's/\\-/-/g; s/^\.BR \([a-z0-9.-]*\) (\([1-8]\)).*/\1.\2/p' | sort -u); do
    name=${ref%.*} section=${ref##*.}
    if [ -f "$work/deb/usr/share/man/man$section/$name.$section.gz" ]; then continue; fi
    man -w "$section" "$name" >/dev/null 2>&1 || fail "$p names $name($section), which no page answers"
  done
done
# Every message the program can write is explained under DIAGNOSTICS: a
# tagged paragraph with at least one line of its own.
explained=$(zcat "$work/deb/usr/share/man/man1/hit-counter.1.gz" | awk '
  /^\.SH / { in_diag = ($2 == "DIAGNOSTICS"); next }
  !in_diag { next }
  /^\.TP/ { tag = 1; next }
  tag { current = $0; sub(/^\.B /, "", current); tag = 0; next }
  current != "" && !/^\./ { print current; current = "" }')
for message in $(grep -ho '"Failed to [^"]*\."' "$repo"/src/*.h "$repo"/src/*.cc | sort -u | tr ' ' '_'); do
  message=$(tr '_' ' ' <<<"${message//\"/}")
  grep -qxF "$message" <<<"$explained" || fail "hit-counter.1 does not explain '$message'"
done

echo "== cpack refuses the Debian package, saying where it comes from"
if out=$(cd "$build" && cpack -G DEB 2>&1); then
  fail "cpack -G DEB made a package in $build"
else
  grep -q 'scripts/package.sh' <<<"$out" || fail "cpack refused without saying why: $out"
fi

echo "== cmake --install stays inside its prefix"
cmake --install "$build" --prefix "$work/stage" >/dev/null
outside=$(grep -v "^$work/stage/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
for f in bin/hit-counter bin/hit-counter-cgi share/man/man1/hit-counter.1 \
         etc/apache2/conf-available/hit-counter.conf etc/caddy/hit-counter.caddyfile \
         share/hit-counter/Images/Count-GIFs/0.Gif share/hit-counter/styles/odometer-2x/0.Gif; do
  expect_file "$work/stage/$f"
done

# Whether the README's section on SERVER holds LINE as it stands (the test
# then does just that).
readme_says() {
  awk -v s="### $1" '$0 == s { on = 1; next } /^##/ { on = 0 } on' "$readme" | grep -qF -- "$2" ||
    fail "the README's $1 section does not say: $2"
}
# Loads a page through a server until it answers (up to 5 s); prints it.
fetch() {
  local i
  for i in $(seq 50); do
    if curl -fsS -D "$work/headers" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
counted() { cat /var/lib/hit-counter/Counter.Txt; }
# The package's responder processes, by their program (other tests run
# responders of their own, whose names start the same), also where an
# upgrade has replaced the program they run ("... (deleted)").
responder_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in
      "/usr/sbin/hit-counter-fcgi" | "/usr/sbin/hit-counter-fcgi (deleted)") echo "${p#/proc/}" ;;
    esac
  done | sort -n | tr '\n' ' ' | sed 's/ $//'
}
# The folder of the style that the alternative hit-counter-digits names.
served_style() { dirname "$(readlink -f /usr/share/hit-counter/Images/Count-GIFs/0.Gif)"; }
# Checks that the page at URL shows EXPECTED (digits), is not cacheable, and
# that its first picture is served as the GIF that the chosen style has.
check_page() {
  local server=$1 url=$2 expected=$3 page shown style
  if ! page=$(fetch "$url"); then
    fail "$server: no page at $url"
    return
  fi
  shown=$(grep -o 'Count-GIFs/[0-9-]\.Gif' <<<"$page" | sed 's|Count-GIFs/||; s|\.Gif||' | tr -d '\n' || true)
  [ "$shown" = "$expected" ] || fail "$server: the page showed '$shown', not $expected: $page"
  grep -qi '^cache-control:.*no-store' "$work/headers" || fail "$server: the page may be cached"
  check_picture "$server" "${url%/*}" "${expected:0:1}"
  echo "$server: the page showed $shown"
}
# Checks that the server at BASE serves picture NAME as the chosen style's
# (lighttpd may go on serving the one before for a second, from its cache of
# file facts: a switch is seen within 5 s).
check_picture() {
  local server=$1 base=$2 name=$3 type style i
  style=$(served_style)
  for i in $(seq 50); do
    type=$(curl -fsS -o "$work/picture" -w '%{content_type}' "$base/Images/Count-GIFs/$name.Gif") ||
      { fail "$server: no picture $name.Gif"; return; }
    cmp -s "$work/picture" "$style/$name.Gif" && break
    sleep 0.1
  done
  [ "$type" = image/gif ] || fail "$server: the picture came as $type"
  cmp -s "$work/picture" "$style/$name.Gif" || fail "$server: $name.Gif is not ${style##*/}'s"
}
# Checks that the counter directory and its files are as the package makes
# them, after WHEN: the directory root:www-data 0750, closed to writing by the
# web server's account, the counter and lock files its own, closed to others.
expect_setup() {
  local f
  [ "$(stat -c '%U:%G %a' /var/lib/hit-counter)" = "root:www-data 750" ] ||
    fail "$1 left the counter directory $(stat -c '%U:%G %a' /var/lib/hit-counter 2>&1), not root:www-data 750"
  for f in Counter.Txt Counter.Txt.lock; do
    [ "$(stat -c '%U:%G %a' "/var/lib/hit-counter/$f")" = "www-data:www-data 640" ] ||
      fail "$1 left $f $(stat -c '%U:%G %a' "/var/lib/hit-counter/$f" 2>&1), not www-data:www-data 640"
  done
}
# Checks that the page at URL is answered (200) with no error text in it: the
# page after the counter has gone away.
check_quiet_page() {
  local server=$1 url=$2 code
  code=$(curl -sS -o "$work/quiet-page" -w '%{http_code}' "$url") || code=none
  [ "$code" = 200 ] || fail "$server: the page answered $code"
  if grep -qiE 'fail|error|forbidden|not found|bad gateway|unavailable|hit-counter:' "$work/quiet-page"; then
    fail "$server: the page shows an error: $(cat "$work/quiet-page")"
  fi
  # What a visitor sees, comments and tags left out: nothing at all (no
  # include's own text, such as a template no longer made).
  local seen
  seen=$(perl -0pe 's/<!--.*?-->//gs; s/<[^>]*>//g; s/\s+//g' "$work/quiet-page")
  [ -z "$seen" ] || fail "$server: the page shows text where the count was: $seen"
}
wait_port_free() {
  local i
  for i in $(seq 100); do ss -ltn "( sport = :$1 )" | grep -q LISTEN || return 0; sleep 0.1; done
  fail "port $1 still taken"
}
wait_port_taken() {
  local i
  for i in $(seq 100); do ss -ltn "( sport = :$1 )" | grep -q LISTEN && return 0; sleep 0.1; done
  return 1
}

# Each server as Debian runs it: its configuration test, start, stop, the
# page that counts on it, its error log, and its port.
servers="apache lighttpd nginx caddy"
web=/var/www/html
page='<html><body><p id="counter">COUNTER</p></body></html>'
caddyfile=$work/Caddyfile
declare -A url log port
url[apache]=http://127.0.0.1/hit-counter-check.shtml
url[lighttpd]=http://127.0.0.1/hit-counter-check.shtml
url[nginx]=http://127.0.0.1:8079/hit-counter-check-nginx.shtml
url[caddy]=http://127.0.0.1:8078/hit-counter-check-caddy.shtml
log[apache]=/var/log/apache2/error.log
log[lighttpd]=/var/log/lighttpd/breakage.log
# nginx and Caddy reach the counter through its FastCGI responder, whose log
# (started by its init script) holds a failing hit's cause.
log[nginx]=/var/log/hit-counter-fcgi.log
log[caddy]=/var/log/hit-counter-fcgi.log
port[apache]=80 port[lighttpd]=80 port[nginx]=8079 port[caddy]=8078
config_test() {
  case $1 in
    apache) apache2ctl configtest ;;
    lighttpd) lighttpd -tt -f /etc/lighttpd/lighttpd.conf ;;
    nginx) nginx -t ;;
    caddy) caddy validate --adapter caddyfile --config "$caddyfile" ;;
  esac >"$work/config-test.log" 2>&1
}
start_server() {
  case $1 in
    apache) apache2ctl start 2>>"$work/apache.log" ;;
    lighttpd) /etc/init.d/lighttpd start >/dev/null ;;
    nginx) nginx ;;
    # As Debian's unit runs it: the caddy account, its home for Caddy's
    # state, its log on standard error (the journal, under systemd).
    caddy)
      (cd / && exec setpriv --reuid=caddy --regid=caddy --init-groups \
        env HOME=/var/lib/caddy caddy run --adapter caddyfile --config "$caddyfile" >>"$work/caddy.log" 2>&1) &
      echo $! >"$work/caddy.pid" ;;
  esac && wait_port_taken "${port[$1]}"
}
stop_server() {
  case $1 in
    apache) apache2ctl stop 2>>"$work/apache.log" ;;
    lighttpd) /etc/init.d/lighttpd stop >/dev/null ;;
    nginx) nginx -s quit 2>/dev/null ;;
    caddy) kill "$(cat "$work/caddy.pid")" ;;
  esac || true
  wait_port_free "${port[$1]}"
}
# On each server: the configuration test, and then a page that shows no
# error text (the counter switched off or gone with the package).
check_quiet() {
  local server
  for server in $servers; do
    config_test "$server" || { fail "$server: configuration test fails $1: $(cat "$work/config-test.log")"; continue; }
    if start_server "$server"; then
      check_quiet_page "$server" "${url[$server]}"
      stop_server "$server"
    else
      fail "$server does not start $1"
    fi
  done
}
# On each server: the page counts (showing the next number).
check_counting() {
  local server
  for server in $servers; do
    if start_server "$server"; then
      check_page "$server" "${url[$server]}" "$(counted)"
      stop_server "$server"
    else
      fail "$server does not start $1"
    fi
  done
}

if [ "$(id -u)" -ne 0 ] || [ -e /var/lib/hit-counter ] || dpkg -s hit-counter >/dev/null 2>&1; then
  echo "-- not installed for real: needs root and no hit-counter on this machine"
elif ss -ltn | grep -qE ':(80|8078|8079) '; then
  echo "-- not installed for real: port 80, 8078 or 8079 is taken, and Debian's servers listen on 80"
else
  echo "== installed for real"
  # As on a machine that lets its packages start their services: a policy
  # that forbids it (a container's policy-rc.d) is set aside for the test,
  # and put back however the test ends.
  if [ -e /usr/sbin/policy-rc.d ]; then
    mv /usr/sbin/policy-rc.d "$work/policy-rc.d"
    trap 'mv "$work/policy-rc.d" /usr/sbin/policy-rc.d' EXIT
  fi
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  expect_setup "the install"
  [ "$(served_style)" = /usr/share/hit-counter/styles/amber ] ||
    fail "the served pictures are $(served_style)'s, not amber's"
  out=$(setpriv --reuid=www-data --regid=www-data --init-groups /usr/bin/hit-counter)
  [ "$out" = "$one" ] || fail "first hit showed: $out"
  [ "$(counted)" = 2 ] || fail "counter file does not hold 2"
  # In place: the directory stays as it was, with nothing left beside.
  [ "$(ls -A /var/lib/hit-counter | tr '\n' ' ')" = "Counter.Txt Counter.Txt.lock " ] ||
    fail "the counter directory holds $(ls -A /var/lib/hit-counter)"
  # A hit by root (an administrator trying it) leaves the files the web
  # server's.
  rm /var/lib/hit-counter/Counter.Txt.lock
  /usr/bin/hit-counter >/dev/null
  [ "$(stat -c '%U:%G %a' /var/lib/hit-counter/Counter.Txt.lock)" = "www-data:www-data 640" ] ||
    fail "root's run made the lock file $(stat -c '%U:%G %a' /var/lib/hit-counter/Counter.Txt.lock)"

  mkdir -p "$web"
  sed 's|COUNTER|<!--#exec cmd="/usr/bin/hit-counter" -->|' <<<"$page" >"$web/hit-counter-check.shtml"
  sed 's|COUNTER|<!--# include virtual="/hit-counter" -->|' <<<"$page" >"$web/hit-counter-check-nginx.shtml"
  sed 's|COUNTER|<!--{{print "-" "->"}}{{httpInclude "/hit-counter"}}{{print "<!" "--"}}-->|' <<<"$page" >"$web/hit-counter-check-caddy.shtml"

  echo "-- switched on as the README says"
  readme_says "Apache httpd" "sudo a2enmod include cgid headers"
  readme_says "Apache httpd" "sudo a2enconf hit-counter"
  enabled_mods=()
  for m in include cgid headers; do
    [ -e "/etc/apache2/mods-enabled/$m.load" ] || enabled_mods+=("$m")
  done
  a2enmod -q include cgid headers >/dev/null
  a2enconf -q hit-counter >/dev/null
  readme_says lighttpd "sudo lighty-enable-mod hit-counter"
  lighttpd_before=$(ls /etc/lighttpd/conf-enabled)
  lighty-enable-mod hit-counter >/dev/null
  # nginx and Caddy: the README's line in a server block of their own.
  readme_says nginx "include snippets/hit-counter*.conf;"
  cat >/etc/nginx/sites-enabled/hit-counter-check <<EOF
server {
	listen 127.0.0.1:8079;
	root $web;
	include snippets/hit-counter*.conf;
}
EOF
  readme_says Caddy "import /etc/caddy/hit-counter*.caddyfile"
  cat >"$caddyfile" <<EOF
{
	admin off
}

http://127.0.0.1:8078 {
	root * $web
	import /etc/caddy/hit-counter*.caddyfile
	file_server
}
EOF
  # The responder, as the install started it on a machine without systemd:
  # its init script, through spawn-fcgi, on a socket of www-data's that the
  # web servers' accounts may connect to, running as www-data. Where the
  # machine's init keeps no runlevel (a container), invoke-rc.d starts
  # nothing, and the administrator starts it as the README says.
  runlevel_known=yes
  /sbin/runlevel >/dev/null 2>&1 || runlevel_known=
  if [ -z "$runlevel_known" ]; then
    echo "(no runlevel here: the install's start is not seen, the README's start is made)"
    readme_says nginx "sudo service hit-counter-fcgi start"
    service hit-counter-fcgi start >/dev/null
  fi
  [ "$(stat -c '%U:%G %a %F' /run/hit-counter-fcgi.socket 2>&1)" = "www-data:www-data 660 socket" ] ||
    fail "the responder's socket is $(stat -c '%U:%G %a %F' /run/hit-counter-fcgi.socket 2>&1)"
  users=$(for pid in $(responder_pids); do ps -o user= -p "$pid"; done | sort -u | tr '\n' ' ')
  [ "$users" = "www-data " ] || fail "the responder runs as '$users', not www-data"
  service hit-counter-fcgi status >/dev/null || fail "service hit-counter-fcgi status says it is not running"
  : >"$work/caddy.log"
  # The system log, where the CGI form also sends a failure's cause: with no
  # syslog daemon on this machine, a listener of the test's own at /dev/log
  # stands in for journald or rsyslog.
  syslog_listener=
  system_log=$work/system.log
  : >"$system_log"
  if ! [ -e /dev/log ]; then
    /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
with open(sys.argv[1], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(4096) + b"\n")
' "$system_log" &
    syslog_listener=$!
    for _ in $(seq 50); do [ -S /dev/log ] && break; sleep 0.1; done
    chmod 0666 /dev/log # as journald and rsyslog make it: every account logs
  fi

  echo "-- each server counts, logs a failing hit's cause, and counts no HEAD"
  for server in $servers; do
    config_test "$server" || fail "$server: configuration test fails: $(cat "$work/config-test.log")"
    if ! start_server "$server"; then
      fail "$server does not start with the counter switched on"
      continue
    fi
    check_page "$server" "${url[$server]}" "$(counted)"
    before=$(counted)
    log_size=$(stat -c %s "${log[$server]}" 2>/dev/null || echo 0)
    curl -fsS -I "${url[$server]}" >/dev/null || fail "$server: HEAD failed"
    [ "$(counted)" = "$before" ] || fail "$server: a HEAD request counted a hit ($before, then $(counted))"
    sleep 0.2
    # ... and leaves nothing in the log that the administrator reads.
    [ "$(stat -c %s "${log[$server]}" 2>/dev/null || echo 0)" = "$log_size" ] ||
      fail "$server: a HEAD request wrote to ${log[$server]}: $(tail -c +$((log_size + 1)) "${log[$server]}")"
    # A counter file that the web server's account may not write.
    log_size=$(stat -c %s "${log[$server]}" 2>/dev/null || echo 0)
    chmod 0440 /var/lib/hit-counter/Counter.Txt
    failed=$(fetch "${url[$server]}" || true)
    chmod 0640 /var/lib/hit-counter/Counter.Txt
    grep -qF 'Failed to open the hit counter file for the rewrite.' <<<"$failed" ||
      fail "$server: the failing page did not show the message: $failed"
    grep -qF 'hit-counter:' <<<"$failed" && fail "$server: the program's log line is in the page: $failed"
    sleep 0.2 # the server writes its log line after the answer
    if tail -c +$((log_size + 1)) "${log[$server]}" 2>/dev/null |
      grep -qE 'hit-counter(-cgi|-fcgi)?: /var/lib/hit-counter/Counter.Txt: Permission denied'; then
      echo "$server: the failing hit's cause is in ${log[$server]}"
    else
      fail "$server: the failing hit's cause is not in ${log[$server]}: $(tail -c +$((log_size + 1)) "${log[$server]}" 2>&1 | tail -n 5)"
    fi
    [ "$(counted)" = "$before" ] || fail "$server: the failing hit changed the count"

    echo "-- $server: the digits switched with update-alternatives alone"
    sums_before=$(find /etc/apache2 /etc/lighttpd /etc/nginx /etc/caddy -type f -exec md5sum {} + | sort)
    base=${url[$server]%/*}
    for style in odometer led-2x; do
      update-alternatives --quiet --set hit-counter-digits "/usr/share/hit-counter/styles/$style/0.Gif"
      check_picture "$server" "$base" 7
    done
    update-alternatives --quiet --auto hit-counter-digits
    check_picture "$server" "$base" 7
    [ "$(served_style)" = /usr/share/hit-counter/styles/amber ] ||
      fail "back in auto mode, the pictures are not amber's"
    [ "$(find /etc/apache2 /etc/lighttpd /etc/nginx /etc/caddy -type f -exec md5sum {} + | sort)" = "$sums_before" ] ||
      fail "switching the style changed a server's configuration"
    stop_server "$server"
  done

  echo "-- the responder stopped: nginx's and Caddy's pages show nothing where the count goes"
  service hit-counter-fcgi stop >/dev/null || fail "service hit-counter-fcgi stop failed"
  [ -n "$(responder_pids)" ] && fail "the responder still runs after its stop"
  count=$(counted)
  for server in nginx caddy; do
    start_server "$server" && check_quiet_page "$server" "${url[$server]}"
    stop_server "$server"
  done
  [ "$(counted)" = "$count" ] || fail "pages counted with the responder stopped"
  service hit-counter-fcgi start >/dev/null || fail "service hit-counter-fcgi start failed"

  echo "-- installed over itself with the servers and the responder running"
  for server in nginx caddy; do start_server "$server" || fail "$server does not start"; done
  responder_before=$(responder_pids)
  count=$(counted)
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  if [ -n "$runlevel_known" ]; then
    [ -n "$(responder_pids)" ] && [ "$(responder_pids)" != "$responder_before" ] ||
      fail "the upgrade did not restart the responder (before: $responder_before, after: $(responder_pids))"
  else
    [ "$(responder_pids)" = "$responder_before" ] ||
      fail "with no runlevel the responder was not left running across the upgrade"
    service hit-counter-fcgi restart >/dev/null
  fi
  check_page nginx "${url[nginx]}" "$count"
  check_page caddy "${url[caddy]}" "$((count + 1))"
  for server in nginx caddy; do stop_server "$server"; done

  echo "== removed, with the README's lines in place"
  count=$(counted)
  dpkg -r hit-counter >>"$work/dpkg.log" 2>&1
  [ "$(counted)" = "$count" ] || fail "removing the package lost the count"
  for s in $snippets; do [ -f "$s" ] || fail "removing the package deleted $s"; done
  [ -e /etc/apache2/conf-enabled/hit-counter.conf ] && fail "removing left the Apache snippet on"
  [ -e /etc/lighttpd/conf-enabled/50-hit-counter.conf ] && fail "removing left the lighttpd snippet on"
  [ -n "$(ls -A /usr/share/hit-counter/Images/Count-GIFs 2>/dev/null)" ] && fail "removing left the served pictures' links"
  update-alternatives --query hit-counter-digits >/dev/null 2>&1 && fail "removing left the alternative"
  [ -n "$(responder_pids)" ] && fail "removing left the responder running"
  check_quiet "after the remove"

  echo "== installed again: what was switched on is on again"
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  [ -n "$runlevel_known" ] || service hit-counter-fcgi start >/dev/null
  [ -L /etc/apache2/conf-enabled/hit-counter.conf ] || fail "the reinstall did not switch Apache's snippet back on"
  [ -L /etc/lighttpd/conf-enabled/50-hit-counter.conf ] || fail "the reinstall did not switch lighttpd's snippet back on"
  [ "$(counted)" = "$count" ] || fail "the reinstall changed the count"
  check_counting "after the reinstall"
  [ "$(counted)" = $((count + 4)) ] || fail "after the reinstall's hits the file holds $(counted), not $((count + 4))"

  echo "== purged, with the README's lines in place"
  out=$(dpkg -P hit-counter 2>&1)
  # (Apache's own init script warns when a reload finds it stopped.)
  grep -i warning <<<"$out" | grep -qv 'Apache2 is not running' && fail "purging warned: $out"
  [ -e /var/lib/hit-counter ] && fail "purging left /var/lib/hit-counter"
  for s in $snippets; do [ -e "$s" ] && fail "purging left $s"; done
  for link in /etc/apache2/conf-enabled/hit-counter.conf /etc/lighttpd/conf-enabled/50-hit-counter.conf; do
    [ -L "$link" ] && fail "purging left $link"
  done
  ls -A /etc/lighttpd/conf-enabled | grep -q hit-counter && fail "purging left a trace in lighttpd's conf-enabled"
  [ -e /usr/share/hit-counter ] && fail "purging left /usr/share/hit-counter"
  for f in /etc/init.d/hit-counter-fcgi /var/log/hit-counter-fcgi.log /run/hit-counter-fcgi.socket; do
    [ -e "$f" ] && fail "purging left $f"
  done
  ls /etc/rc*.d 2>/dev/null | grep -q hit-counter-fcgi && fail "purging left the responder's rc links"
  check_quiet "after the purge"

  echo "== installed after the purge: the README's include lines count again"
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  # Purging forgot that Apache's and lighttpd's snippets were on, as
  # Debian's packages do: installing switches nothing on by itself.
  [ -e /etc/apache2/conf-enabled/hit-counter.conf ] && fail "installing after the purge switched Apache's snippet on"
  [ -e /etc/lighttpd/conf-enabled/50-hit-counter.conf ] && fail "installing after the purge switched lighttpd's snippet on"
  [ -n "$runlevel_known" ] || service hit-counter-fcgi start >/dev/null
  servers="nginx caddy" check_counting "after installing again"
  [ "$(counted)" = 3 ] || fail "a new count after the purge holds $(counted), not 3"
  dpkg -P hit-counter >>"$work/dpkg.log" 2>&1

  echo "-- an upgrade from 1.0.0's layout"
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  # As 1.0.0 made it: the directory and both files www-data's, a temporary
  # file left by a run that died.
  chown www-data:www-data /var/lib/hit-counter
  printf 41 >/var/lib/hit-counter/Counter.Txt
  printf 4 >/var/lib/hit-counter/Counter.Txt.tmp
  chown www-data:www-data /var/lib/hit-counter/Counter.Txt.tmp
  chmod 0660 /var/lib/hit-counter/Counter.Txt /var/lib/hit-counter/Counter.Txt.lock
  /var/lib/dpkg/info/hit-counter.postinst configure 1.0.0 >/dev/null
  expect_setup "the upgrade"
  [ -e /var/lib/hit-counter/Counter.Txt.tmp ] && fail "the upgrade left the temporary file"
  out=$(setpriv --reuid=www-data --regid=www-data --init-groups /usr/bin/hit-counter)
  [ "$out" = "$(sed 's/1\.Gif/4.Gif/' <<<"$one")$one" ] || fail "the upgraded count showed: $out"
  dpkg -P hit-counter >>"$work/dpkg.log" 2>&1

  echo "-- a directory that is already there keeps its owner and mode"
  install -d -o www-data -g www-data -m 0770 /var/lib/hit-counter
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  [ "$(stat -c '%U:%G %a' /var/lib/hit-counter)" = "www-data:www-data 770" ] ||
    fail "the directory became $(stat -c '%U:%G %a' /var/lib/hit-counter)"
  [ "$(stat -c '%U:%G %a %s' /var/lib/hit-counter/Counter.Txt 2>&1)" = "www-data:www-data 640 1" ] ||
    fail "Counter.Txt made in it is $(stat -c '%U:%G %a %s' /var/lib/hit-counter/Counter.Txt 2>&1)"
  # Purging deletes the count, and nothing else of the directory's.
  echo notes >/var/lib/hit-counter/README
  dpkg -P hit-counter >>"$work/dpkg.log" 2>&1
  [ "$(ls -A /var/lib/hit-counter 2>&1)" = README ] ||
    fail "purging a directory with other files left: $(ls -A /var/lib/hit-counter 2>&1)"
  rm -rf /var/lib/hit-counter
  # A link that the web server's account planted where the counter file goes
  # must not lead the install to make or change the file it names.
  install -d -o www-data -g www-data -m 0750 /var/lib/hit-counter
  ln -s /etc/hit-counter-planted /var/lib/hit-counter/Counter.Txt
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  [ -e /etc/hit-counter-planted ] && { fail "the install followed a planted link"; rm -f /etc/hit-counter-planted; }
  dpkg -P hit-counter >>"$work/dpkg.log" 2>&1
  rm -rf /var/lib/hit-counter

  echo "-- putting the machine back"
  if [ -e "$work/policy-rc.d" ]; then
    mv "$work/policy-rc.d" /usr/sbin/policy-rc.d
    trap - EXIT
  fi
  if [ -n "$syslog_listener" ]; then
    kill "$syslog_listener" 2>/dev/null || true
    wait "$syslog_listener" 2>/dev/null || true
    rm -f /dev/log
  fi
  rm -f /etc/nginx/sites-enabled/hit-counter-check
  rm -f "$web/hit-counter-check.shtml" "$web/hit-counter-check-nginx.shtml" "$web/hit-counter-check-caddy.shtml"
  [ ${#enabled_mods[@]} -eq 0 ] || a2dismod -q -f "${enabled_mods[@]}" >/dev/null
  # Disabling one module may take those that depend on it along, so a module
  # may be off already.
  for m in $(ls /etc/lighttpd/conf-enabled); do
    grep -qx "$m" <<<"$lighttpd_before" ||
      lighty-disable-mod "$(sed 's/^[0-9]*-//; s/\.conf$//' <<<"$m")" >/dev/null || true
  done
  [ "$(ls /etc/lighttpd/conf-enabled)" = "$lighttpd_before" ] || fail "lighttpd's modules were not restored"
fi

echo "== Windows zip"
mkdir -p "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip")
expect_file "$work/zip/hit-counter.exe"
expect_file "$work/zip/hit-counter-cgi.exe"
expect_file "$work/zip/LICENSE"
expect_file "$work/zip/README.md"
for p in $pictures; do expect_file "$work/zip/Images/Count-GIFs/$p.Gif"; done
for s in $styles; do for p in $pictures; do expect_file "$work/zip/styles/$s/$p.Gif"; done; done
for d in iis-web.config apache2.conf lighttpd.conf nginx.conf Caddyfile page.shtml; do expect_file "$work/zip/examples/$d"; done
for exe in hit-counter.exe hit-counter-cgi.exe; do
  file "$work/zip/$exe" | grep -q 'PE32 executable (console) Intel 80386' ||
    fail "$exe is not a 32-bit console program"
done

export WINEPREFIX=$work/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot --init >/dev/null 2>&1 </dev/null
out=$(wine "$work/zip/hit-counter.exe" </dev/null 2>/dev/null) && status=0 || status=$?
[ "$status" = 0 ] || fail "hit-counter.exe ended with status $status"
[ "$out" = "$one" ] || fail "first hit under Wine showed: $out"
[ "$(cat "$WINEPREFIX/drive_c/Counter.Txt")" = 2 ] || fail "C:\\Counter.Txt does not hold 2"
wineserver -k >/dev/null 2>&1 || true

if [ "$failures" -eq 0 ]; then
  echo "packages: all checks passed"
else
  echo "packages: $failures checks failed"
  exit 1
fi
