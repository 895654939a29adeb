#!/usr/bin/env bash
# Builds both packages of a build tree, unpacks each and checks what it
# holds: the Debian package (installed for real when run as root on a machine
# without hit-counter's folder, then removed), and the Windows zip, whose
# hit-counter.exe must run under Wine.
#
#   tests/packages/check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$build/package-check
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
pictures="0 1 2 3 4 5 6 7 8 9 -"
docs="README.md lighttpd.conf apache2.conf nginx.conf iis-web.config page.shtml"

echo "== Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/hit-counter_*_*.deb)
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -e "$deb" "$work/deb-control"
expect_file "$work/deb/usr/bin/hit-counter"
expect_file "$work/deb/usr/bin/hit-counter-cgi"
expect_file "$work/deb/usr/share/doc/hit-counter/copyright"
for p in $pictures; do expect_file "$work/deb/usr/share/hit-counter/Images/Count-GIFs/$p.Gif"; done
for d in $docs; do expect_file "$work/deb/usr/share/doc/hit-counter/$d"; done
[ -d "$work/deb/var/lib/hit-counter" ] || fail "no counter folder /var/lib/hit-counter"
file "$work/deb/usr/bin/hit-counter" | grep -q 'statically linked' || fail "hit-counter is not static"
grep -q 'dir="/var/lib/hit-counter"' "$work/deb-control/postinst" ||
  fail "postinst does not set up /var/lib/hit-counter"

if [ "$(id -u)" -eq 0 ] && ! [ -e /var/lib/hit-counter ] && ! dpkg -s hit-counter >/dev/null 2>&1; then
  echo "-- installing it for real"
  dpkg -i "$deb" >/dev/null
  [ "$(stat -c '%U:%G %a' /var/lib/hit-counter)" = "www-data:www-data 750" ] ||
    fail "counter folder is $(stat -c '%U:%G %a' /var/lib/hit-counter), not www-data:www-data 750"
  for f in Counter.Txt Counter.Txt.lock; do
    [ "$(stat -c '%U:%G %a' "/var/lib/hit-counter/$f")" = "www-data:www-data 640" ] ||
      fail "$f is $(stat -c '%U:%G %a' "/var/lib/hit-counter/$f" 2>&1), not www-data:www-data 640"
  done
  out=$(setpriv --reuid=www-data --regid=www-data --clear-groups /usr/bin/hit-counter)
  [ "$out" = '<IMG SRC="/Images/Count-GIFs/1.Gif" BORDER="0">' ] || fail "first hit showed: $out"
  [ "$(cat /var/lib/hit-counter/Counter.Txt)" = 2 ] || fail "counter file does not hold 2"
  dpkg -r hit-counter >/dev/null
  [ "$(cat /var/lib/hit-counter/Counter.Txt 2>/dev/null)" = 2 ] || fail "removing the package lost the count"
  rm -rf /var/lib/hit-counter
else
  echo "-- not installed for real: needs root and no hit-counter on this machine"
fi

echo "== Windows zip"
(cd "$build/win32" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/win32/hit-counter-*-win32.zip)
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
[ "$out" = '<IMG SRC="/Images/Count-GIFs/1.Gif" BORDER="0">' ] || fail "first hit under Wine showed: $out"
[ "$(cat "$WINEPREFIX/drive_c/Counter.Txt")" = 2 ] || fail "C:\\Counter.Txt does not hold 2"
wineserver -k >/dev/null 2>&1 || true

if [ "$failures" -eq 0 ]; then
  echo "packages: all checks passed"
else
  echo "packages: $failures checks failed"
  exit 1
fi
