#!/usr/bin/env bash
# Makes both packages with the package command (scripts/package.sh), unpacks
# each and checks what it holds and what lintian says of the Debian one;
# checks that a build tree that is not fit to be packaged is refused, and
# that `cmake --install` stays inside its prefix. As root on a machine
# without hit-counter, it then installs the Debian package for real, switches
# its snippets on with each server's own tools, counts through Apache,
# lighttpd and nginx as Debian configures them, and removes and purges it.
# The Windows zip's programs run under Wine.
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
docs="README.md lighttpd.conf apache2.conf nginx.conf Caddyfile iis-web.config page.shtml copyright changelog.gz"
snippets="/etc/apache2/conf-available/hit-counter.conf /etc/lighttpd/conf-available/50-hit-counter.conf /etc/nginx/snippets/hit-counter.conf"
one='<IMG SRC="/Images/Count-GIFs/1.Gif" BORDER="0">'

echo "== the package command"
bash "$repo/scripts/package.sh" >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
deb=$(ls "$repo"/build/package/hit-counter_*_*.deb)
zip=$(ls "$repo"/build/package/win32/hit-counter-*-win32.zip)

echo "== Debian package"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -e "$deb" "$work/deb-control"
for p in hit-counter hit-counter-cgi; do
  expect_file "$work/deb/usr/bin/$p"
  file "$work/deb/usr/bin/$p" | grep -q 'statically linked' || fail "$p is not static"
  expect_file "$work/deb/usr/share/man/man1/$p.1.gz"
  # The page renders without a complaint from man.
  warnings=$(MANWIDTH=80 man --warnings -l "$work/deb/usr/share/man/man1/$p.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $p: $warnings"
done
for p in $pictures; do expect_file "$work/deb/usr/share/hit-counter/Images/Count-GIFs/$p.Gif"; done
for d in $docs; do expect_file "$work/deb/usr/share/doc/hit-counter/$d"; done
for s in $snippets; do expect_file "$work/deb$s"; done
[ "$(cat "$work/deb-control/conffiles")" = "$(printf '%s\n' $snippets)" ] ||
  fail "conffiles lists: $(cat "$work/deb-control/conffiles")"
grep -q '^Suggests:.*fcgiwrap' "$work/deb-control/control" || fail "no Suggests: fcgiwrap"
# The counter file's directory is the package's state, made by postinst:
# dpkg must not own it, or purging it would leave it behind with a warning.
[ -e "$work/deb/var" ] && fail "the package ships /var"
grep -q 'dir="/var/lib/hit-counter"' "$work/deb-control/postinst" ||
  fail "postinst does not set up /var/lib/hit-counter"
echo "-- lintian"
if lintian --pedantic --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
  grep -v 'running with root privileges' "$work/lintian.log" || true
  echo "lintian: no error or warning"
else
  cat "$work/lintian.log"
  fail "lintian reports errors or warnings"
fi

echo "== refusals"
# A tree whose programs count into the build tree, and one with another
# prefix (this test tree's), make no Debian package.
cmake -S "$repo" -B "$work/unfit" -DHIT_COUNTER_FILE="$work/unfit/var/Counter.Txt" \
      -DCMAKE_INSTALL_PREFIX=/usr -DHIT_COUNTER_PICTURES=OFF >/dev/null
for tree in "$work/unfit" "$build"; do
  if out=$(cd "$tree" && cpack -G DEB 2>&1); then
    fail "cpack -G DEB made a package in $tree"
  else
    grep -q 'scripts/package.sh' <<<"$out" || fail "cpack in $tree refused without saying why: $out"
  fi
done

echo "== cmake --install stays inside its prefix"
cmake --install "$build" --prefix "$work/stage" >/dev/null
outside=$(grep -v "^$work/stage/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
for f in bin/hit-counter bin/hit-counter-cgi share/man/man1/hit-counter.1.gz \
         etc/apache2/conf-available/hit-counter.conf share/hit-counter/Images/Count-GIFs/0.Gif; do
  expect_file "$work/stage/$f"
done

# Loads a page through a server until it answers (up to 5 s); prints it.
fetch() {
  local i
  for i in $(seq 50); do
    if curl -fsS -D "$work/headers" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
# Checks that the page at URL shows EXPECTED (digits), is not cacheable, and
# that its first picture is served as a GIF.
check_page() {
  local server=$1 url=$2 expected=$3 page shown
  if ! page=$(fetch "$url"); then
    fail "$server: no page at $url"
    return
  fi
  shown=$(grep -o 'Count-GIFs/[0-9-]\.Gif' <<<"$page" | sed 's|Count-GIFs/||; s|\.Gif||' | tr -d '\n' || true)
  [ "$shown" = "$expected" ] || fail "$server: the page showed '$shown', not $expected: $page"
  grep -qi '^cache-control:.*no-store' "$work/headers" || fail "$server: the page may be cached"
  type=$(curl -fsS -o /dev/null -w '%{content_type}' "${url%/*}/Images/Count-GIFs/${expected:0:1}.Gif") ||
    fail "$server: no picture"
  [ "$type" = image/gif ] || fail "$server: the picture came as $type"
  echo "$server: the page showed $shown"
}
wait_port_free() {
  local i
  for i in $(seq 100); do ss -ltn "( sport = :$1 )" | grep -q LISTEN || return 0; sleep 0.1; done
  fail "port $1 still taken"
}
page='<html><body><p id="counter">COUNTER</p></body></html>'
web=/var/www/html

if [ "$(id -u)" -ne 0 ] || [ -e /var/lib/hit-counter ] || dpkg -s hit-counter >/dev/null 2>&1; then
  echo "-- not installed for real: needs root and no hit-counter on this machine"
elif ss -ltn | grep -qE ':(80|8079) '; then
  echo "-- not installed for real: port 80 or 8079 is taken, and Debian's servers listen on 80"
else
  echo "== installed for real"
  dpkg -i "$deb" >/dev/null
  [ "$(stat -c '%U:%G %a' /var/lib/hit-counter)" = "www-data:www-data 750" ] ||
    fail "counter folder is $(stat -c '%U:%G %a' /var/lib/hit-counter), not www-data:www-data 750"
  for f in Counter.Txt Counter.Txt.lock; do
    [ "$(stat -c '%U:%G %a' "/var/lib/hit-counter/$f")" = "www-data:www-data 640" ] ||
      fail "$f is $(stat -c '%U:%G %a' "/var/lib/hit-counter/$f" 2>&1), not www-data:www-data 640"
  done
  out=$(setpriv --reuid=www-data --regid=www-data --clear-groups /usr/bin/hit-counter)
  [ "$out" = "$one" ] || fail "first hit showed: $out"
  [ "$(cat /var/lib/hit-counter/Counter.Txt)" = 2 ] || fail "counter file does not hold 2"
  mkdir -p "$web"
  sed 's|COUNTER|<!--#exec cmd="/usr/bin/hit-counter" -->|' <<<"$page" >"$web/hit-counter-check.shtml"
  sed 's|COUNTER|<!--# include virtual="/hit-counter" -->|' <<<"$page" >"$web/hit-counter-check-nginx.shtml"

  echo "-- Apache: a2enmod, a2enconf"
  enabled_mods=()
  for m in include cgid headers; do
    [ -e "/etc/apache2/mods-enabled/$m.load" ] || enabled_mods+=("$m")
  done
  [ ${#enabled_mods[@]} -eq 0 ] || a2enmod -q "${enabled_mods[@]}"
  a2enconf -q hit-counter
  if apache2ctl start; then
    check_page apache http://127.0.0.1/hit-counter-check.shtml 2
    apache2ctl stop || true
    wait_port_free 80
  else
    fail "Apache does not start with the snippet switched on"
  fi

  echo "-- lighttpd: lighty-enable-mod"
  enabled_before=$(ls /etc/lighttpd/conf-enabled)
  lighty-enable-mod hit-counter >/dev/null
  if lighttpd -f /etc/lighttpd/lighttpd.conf; then
    check_page lighttpd http://127.0.0.1/hit-counter-check.shtml 3
    kill "$(cat /run/lighttpd.pid)" || true
    wait_port_free 80
  else
    fail "lighttpd does not start with the snippet switched on"
  fi
  # Switches off what was switched on here (disabling one module may take
  # those that depend on it along, so a module may be off already).
  for m in $(ls /etc/lighttpd/conf-enabled); do
    grep -qx "$m" <<<"$enabled_before" ||
      lighty-disable-mod "$(sed 's/^[0-9]*-//; s/\.conf$//' <<<"$m")" >/dev/null || true
  done
  [ "$(ls /etc/lighttpd/conf-enabled)" = "$enabled_before" ] || fail "lighttpd's modules were not restored"

  echo "-- nginx: the snippet in a server, Debian's fcgiwrap"
  cat >/etc/nginx/sites-enabled/hit-counter-check <<EOF
server {
	listen 127.0.0.1:8079;
	root $web;
	include snippets/hit-counter.conf;
}
EOF
  # Debian's fcgiwrap as a machine without systemd starts it: its init
  # script, through spawn-fcgi, with the socket and the process www-data's.
  started_fcgiwrap=
  if ! [ -S /run/fcgiwrap.socket ]; then
    /etc/init.d/fcgiwrap start >/dev/null
    started_fcgiwrap=yes
  fi
  if nginx; then
    check_page nginx http://127.0.0.1:8079/hit-counter-check-nginx.shtml 4
    code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8079/hit-counter)
    [ "$code" = 404 ] || fail "nginx: the counter's own URL answered $code"
    nginx -s quit 2>/dev/null || true
    wait_port_free 8079
  else
    fail "nginx does not start with the snippet included"
  fi
  [ -n "$started_fcgiwrap" ] && /etc/init.d/fcgiwrap stop >/dev/null
  rm -f /etc/nginx/sites-enabled/hit-counter-check
  [ "$(cat /var/lib/hit-counter/Counter.Txt)" = 5 ] || fail "after the servers' hits the file holds $(cat /var/lib/hit-counter/Counter.Txt)"

  echo "-- remove keeps the count and the snippets, purge deletes both"
  dpkg -r hit-counter >/dev/null
  [ "$(cat /var/lib/hit-counter/Counter.Txt 2>/dev/null)" = 5 ] || fail "removing the package lost the count"
  for s in $snippets; do [ -f "$s" ] || fail "removing the package deleted $s"; done
  out=$(dpkg -P hit-counter 2>&1)
  grep -qi warning <<<"$out" && fail "purging warned: $out"
  [ -e /var/lib/hit-counter ] && fail "purging left /var/lib/hit-counter"
  for s in $snippets; do [ -e "$s" ] && fail "purging left $s"; done
  # The Apache snippet was left switched on: purging switched it off, so
  # Apache still starts.
  [ -L /etc/apache2/conf-enabled/hit-counter.conf ] && fail "purging left the Apache snippet's link"
  apache2ctl configtest >/dev/null 2>&1 || fail "Apache's configuration is broken after the purge"
  [ ${#enabled_mods[@]} -eq 0 ] || a2dismod -q -f "${enabled_mods[@]}"

  echo "-- a directory that is already there keeps its owner and mode"
  install -d -o www-data -g www-data -m 0770 /var/lib/hit-counter
  dpkg -i "$deb" >/dev/null
  [ "$(stat -c '%U:%G %a' /var/lib/hit-counter)" = "www-data:www-data 770" ] ||
    fail "the directory became $(stat -c '%U:%G %a' /var/lib/hit-counter)"
  [ "$(stat -c '%U:%G %a %s' /var/lib/hit-counter/Counter.Txt 2>&1)" = "www-data:www-data 640 1" ] ||
    fail "Counter.Txt made in it is $(stat -c '%U:%G %a %s' /var/lib/hit-counter/Counter.Txt 2>&1)"
  # Purging deletes the count, and nothing else of the directory's.
  echo notes >/var/lib/hit-counter/README
  dpkg -P hit-counter >/dev/null
  [ "$(ls -A /var/lib/hit-counter 2>&1)" = README ] ||
    fail "purging a directory with other files left: $(ls -A /var/lib/hit-counter 2>&1)"
  rm -rf /var/lib/hit-counter
  # A link that the web server's account planted where the counter file goes
  # must not lead the install to make or change the file it names.
  install -d -o www-data -g www-data -m 0750 /var/lib/hit-counter
  ln -s /etc/hit-counter-planted /var/lib/hit-counter/Counter.Txt
  dpkg -i "$deb" >/dev/null
  [ -e /etc/hit-counter-planted ] && { fail "the install followed a planted link"; rm -f /etc/hit-counter-planted; }
  dpkg -P hit-counter >/dev/null
  rm -f "$web/hit-counter-check.shtml" "$web/hit-counter-check-nginx.shtml"
fi

echo "== Windows zip"
mkdir -p "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip")
expect_file "$work/zip/hit-counter.exe"
expect_file "$work/zip/hit-counter-cgi.exe"
expect_file "$work/zip/LICENSE"
expect_file "$work/zip/README.md"
for p in $pictures; do expect_file "$work/zip/Images/Count-GIFs/$p.Gif"; done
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
