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
docs="README.md copyright changelog.gz NEWS.Debian.gz"
examples="lighttpd.conf apache2.conf nginx.conf Caddyfile iis-web.config page.shtml page-nginx.shtml page-caddy.shtml page-iis.shtml page-image.html"
# (nginx's snippet and, at http level, the upstream it names)
snippets="/etc/apache2/conf-available/hit-counter.conf /etc/caddy/hit-counter.caddyfile /etc/lighttpd/conf-available/50-hit-counter.conf /etc/nginx/snippets/hit-counter.conf /etc/nginx/conf.d/hit-counter.conf"
# What removing the package switches on in Apache's and lighttpd's snippets'
# place: the picture's address answered with nothing.
snippets="$snippets /etc/apache2/conf-available/hit-counter-removed.conf /etc/lighttpd/conf-available/50-hit-counter-removed.conf"
one='<IMG SRC="/Images/Count-GIFs/1.Gif" BORDER="0">'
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
cmp -s "$zip" "$work/round-2/$(basename "$zip")" || fail "two builds of the same tree differ: $(basename "$zip")"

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
# Every page of docs/, under its own name, so that the manual pages and the
# pages themselves can name each other.
for g in "$repo"/docs/*.md; do expect_file "$work/deb/usr/share/doc/hit-counter/${g##*/}"; done
# Every link between the installed pages leads to a file that is there.
for page in "$work"/deb/usr/share/doc/hit-counter/*.md; do
  for target in $(grep -o '](\([^)#:]*\)' "$page" | sed 's/^](//' | sort -u); do
    [ -e "$work/deb/usr/share/doc/hit-counter/$target" ] ||
      fail "${page##*/} links to $target, which is not installed beside it"
  done
done
zcat "$work/deb/usr/share/doc/hit-counter/NEWS.Debian.gz" | grep -q "^hit-counter ($version)" ||
  fail "NEWS.Debian has no entry for $version"
for e in $examples; do expect_file "$work/deb/usr/share/doc/hit-counter/examples/$e"; done
grep -q '@[A-Z_]*@' "$work/deb/usr/share/doc/hit-counter/examples/page.shtml" &&
  fail "the example page still holds a placeholder"
for s in $snippets; do expect_file "$work/deb$s"; done
responder_files="/etc/init.d/hit-counter-fcgi /etc/logrotate.d/hit-counter-fcgi"
# The responder is run, never read, by other accounts (so undumpable from its exec).
[ "$(stat -c %a "$work/deb/usr/sbin/hit-counter-fcgi")" = 711 ] ||
  fail "the responder's mode is $(stat -c %a "$work/deb/usr/sbin/hit-counter-fcgi"), not 711"
for f in /usr/sbin/hit-counter-fcgi /lib/systemd/system/hit-counter-fcgi.socket \
         /lib/systemd/system/hit-counter-fcgi-www-data.socket \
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
    systemd-analyze verify --man=no --recursive-errors=no ./hit-counter-fcgi.socket \
      ./hit-counter-fcgi-www-data.socket ./hit-counter-fcgi.service 2>&1 |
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
# Every guide a manual page names is installed where it says.
for page in "$work"/deb/usr/share/man/man*/*.gz; do
  for guide in $(zcat "$page" | sed 's/\\-/-/g' | grep -o '[a-zA-Z.-]*\.md\b' | sort -u); do
    expect_file "$work/deb/usr/share/doc/hit-counter/$guide"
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
         etc/nginx/snippets/hit-counter.conf etc/nginx/conf.d/hit-counter.conf \
         share/hit-counter/Images/Count-GIFs/0.Gif share/hit-counter/styles/odometer-2x/0.Gif; do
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
# The responder's first process, the one that starts its workers: the one
# whose parent is not a responder process (waiting up to 5 s for the
# workers of one killed before to end, which have no responder parent
# either).
responder_first() {
  local i p pids firsts
  for i in $(seq 50); do
    pids=" $(responder_pids) " firsts=
    for p in $pids; do
      [[ $pids == *" $(ps -o ppid= -p "$p" | tr -d ' ') "* ]] || firsts="$firsts $p"
    done
    [ "$(wc -w <<<"$firsts")" = 1 ] && { echo $firsts; return; }
    sleep 0.1
  done
}
# Whether process PID is there and has not ended (a zombie has).
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
# Loads the page at URL until it counts (up to 5 s): until it shows the
# count that the file held.
counts_again() {
  local i before shown
  for i in $(seq 50); do
    before=$(counted)
    shown=$(curl -fsS "$1" 2>/dev/null | grep -o 'Count-GIFs/[0-9-]\.Gif' | sed 's|Count-GIFs/||; s|\.Gif||' | tr -d '\n' || true)
    [ -n "$shown" ] && [ "$shown" = "$before" ] && return 0
    sleep 0.1
  done
  return 1
}
# The folder of the style that the alternative hit-counter-digits names.
served_style() { dirname "$(readlink -f /usr/share/hit-counter/Images/Count-GIFs/0.Gif)"; }
# Checks that the page at URL shows EXPECTED (digits), is not cacheable, and
# that its first picture is served as the GIF that the chosen style has.
check_page() {
  local server="$1${4:+ ($4)}" url=$2 expected=$3 page shown style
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
# web server's account, the counter and lock files its own and open to its
# group (the responder's account is in it), closed to others.
expect_setup() {
  local f
  [ "$(stat -c '%U:%G %a' /var/lib/hit-counter)" = "root:www-data 750" ] ||
    fail "$1 left the counter directory $(stat -c '%U:%G %a' /var/lib/hit-counter 2>&1), not root:www-data 750"
  for f in Counter.Txt Counter.Txt.lock; do
    [ "$(stat -c '%U:%G %a' "/var/lib/hit-counter/$f")" = "www-data:www-data 660" ] ||
      fail "$1 left $f $(stat -c '%U:%G %a' "/var/lib/hit-counter/$f" 2>&1), not www-data:www-data 660"
  done
}
# Checks the responder as the package runs it, after WHEN: its own account,
# hit-counter-fcgi, in the groups hit-counter-fcgi (its own) and www-data;
# every process of it of that account alone, with no root ID (real,
# effective, saved or file-system); its two sockets, the group's and the web
# server's own.
expect_responder() {
  local uid gid wanted pid ids socket shape
  uid=$(id -u hit-counter-fcgi 2>/dev/null) gid=$(getent group hit-counter-fcgi | cut -d: -f3)
  [ -n "$uid" ] && [ "$(id -gn hit-counter-fcgi)" = hit-counter-fcgi ] &&
    [ "$(id -nG hit-counter-fcgi | tr ' ' '\n' | sort | tr '\n' ' ')" = "hit-counter-fcgi www-data " ] ||
    fail "$1: the account hit-counter-fcgi is '$(id hit-counter-fcgi 2>&1)', not in hit-counter-fcgi and www-data"
  [ -n "$(responder_pids)" ] || fail "$1: the responder does not run"
  wanted="$uid $uid $uid $uid/$gid $gid $gid $gid/$(printf '%s\n' "$gid" "$(getent group www-data | cut -d: -f3)" | sort -n | tr '\n' ' ' | sed 's/ $//')"
  for pid in $(responder_pids); do
    ids="$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")/$(awk '/^Gid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")/$(awk '/^Groups:/ { for (i = 2; i <= NF; i++) print $i }' "/proc/$pid/status" | sort -n | tr '\n' ' ' | sed 's/ $//')"
    [ "$ids" = "$wanted" ] || fail "$1: the responder's process $pid has IDs $ids (user/group/groups), not $wanted"
    # No capability it could ever take back, and no way to gain any.
    ids=$(awk '/^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):/ { printf "%s%s ", $1, $2 }' "/proc/$pid/status")
    [ "$ids" = "CapInh:0000000000000000 CapPrm:0000000000000000 CapEff:0000000000000000 CapBnd:0000000000000000 CapAmb:0000000000000000 NoNewPrivs:1 " ] ||
      fail "$1: the responder's process $pid has $ids"
  done
  for socket in "/run/hit-counter-fcgi.socket www-data:hit-counter-fcgi 660 socket" \
                "/run/hit-counter-fcgi-www-data.socket www-data:www-data 600 socket"; do
    read -r socket shape <<<"$socket"
    [ "$(stat -c '%U:%G %a %F' "$socket" 2>&1)" = "$shape" ] ||
      fail "$1: the responder's socket $socket is $(stat -c '%U:%G %a %F' "$socket" 2>&1), not $shape"
  done
}
# Checks that no process of the accounts of the web servers (www-data,
# caddy) may stop or kill a process of the responder's: each signal is
# refused (Operation not permitted). A stop that went through is undone.
expect_unsignalled() {
  local account signal pid out
  for account in www-data caddy; do
    for signal in STOP KILL; do
      for pid in $(responder_pids); do
        if out=$(setpriv --reuid="$account" --regid="$account" --init-groups kill -"$signal" "$pid" 2>&1); then
          fail "$1: $account could send $signal to the responder's process $pid"
          kill -CONT "$pid" 2>/dev/null || true
        else
          grep -q 'Operation not permitted' <<<"$out" ||
            fail "$1: $account's $signal to the responder's process $pid failed otherwise: $out"
        fi
      done
    done
  done
}
# Checks that the page at URL is answered (200) with no error text in it: the
# page after the counter has gone away.
check_quiet_page() {
  local server=$1 url=$2 code
  # (A bound of its own: a server that waits on a stopped responder with
  # no bound of its own would hold the test.)
  code=$(curl -sS --max-time 30 -o "$work/quiet-page" -w '%{http_code}' "$url") || code=none
  [ "$code" = 200 ] || fail "$server: the page answered $code"
  if grep -qiE 'fail|error|forbidden|not found|bad gateway|unavailable|hit-counter:' "$work/quiet-page"; then
    fail "$server: the page shows an error: $(cat "$work/quiet-page")"
  fi
  # What a visitor sees, comments and tags left out, is the page's own text
  # and nothing more (no include's own text, such as a template no longer
  # made): the include was an HTML comment in the page as written.
  local seen written
  seen=$(perl -0pe 's/<!--.*?-->//gs; s/<[^>]*>//g; s/\s+//g' "$work/quiet-page")
  written=$(perl -0pe 's/<!--.*?-->//gs; s/<[^>]*>//g; s/\s+//g' "$web/${url##*/}")
  [ "$seen" = "$written" ] || fail "$server: the page shows text where the count was: $seen"
}
# The page without includes that the guides copy, on each server.
image_page=hit-counter-image.html
# The digits that the picture at URL shows, read back from its pictures
# (each <image>'s GIF, matched against the served style's files); "empty"
# for an empty picture. Fails the test where the answer is not a picture:
# not 200 and image/svg+xml, or no SVG.
shown_in_image() {
  local server=$1 url=$2 type
  type=$(curl -sS --max-time 30 -D "$work/image-headers" -o "$work/image.svg" -w '%{http_code} %{content_type}' "$url") || type=none
  if [ "$type" != "200 image/svg+xml" ]; then
    fail "$server: the picture at $url answered '$type'"
    return
  fi
  /usr/bin/python3 - "$work/image.svg" "$(served_style)" <<'EOF_SVG' || fail "$server: the picture at $url is not the count's: $(head -c 300 "$work/image.svg")"
import base64, re, sys, xml.etree.ElementTree as ET
svg, style = sys.argv[1], sys.argv[2]
root = ET.parse(svg).getroot()
assert root.tag == "{http://www.w3.org/2000/svg}svg", root.tag
images = [e for e in root.iter() if e.tag == "{http://www.w3.org/2000/svg}image"]
if not images:
    print("empty")
    sys.exit(0)
pictures = {}
for name in "0123456789-":
    with open(f"{style}/{name}.Gif", "rb") as f:
        pictures[f.read()] = name
digits = ""
for image in images:
    href = image.get("href") or image.get("{http://www.w3.org/1999/xlink}href")
    m = re.fullmatch(r"data:image/gif;base64,([A-Za-z0-9+/=]+)", href or "")
    assert m, href
    digits += pictures[base64.b64decode(m.group(1))]
print(digits)
EOF_SVG
}
# Checks the picture's address on SERVER (at BASE): the page without
# includes is served, each load of the picture shows the count and counts
# one, HEAD counts nothing, and the picture is not to be kept.
check_image() {
  local server=$1 base=$2 before shown code
  code=$(curl -sS -o "$work/image-page" -w '%{http_code}' "$base/$image_page") || code=none
  [ "$code" = 200 ] && grep -qF '<img src="/hit-counter.svg" alt="hits">' "$work/image-page" ||
    fail "$server: the page without includes answered $code: $(head -c 200 "$work/image-page")"
  before=$(counted)
  shown=$(shown_in_image "$server" "$base/hit-counter.svg")
  [ "$shown" = "$before" ] || fail "$server: the picture showed '$shown', not $before"
  [ "$(counted)" = $((before + 1)) ] || fail "$server: a load of the picture took the count from $before to $(counted)"
  grep -qi '^cache-control:.*no-store' "$work/image-headers" || fail "$server: the picture may be kept: $(cat "$work/image-headers")"
  before=$(counted)
  code=$(curl -sS -I -o /dev/null -w '%{http_code} %{content_type}' "$base/hit-counter.svg") || code=none
  [ "$code" = "200 image/svg+xml" ] || fail "$server: HEAD of the picture answered '$code'"
  [ "$(counted)" = "$before" ] || fail "$server: HEAD of the picture counted ($before, then $(counted))"
  echo "$server: the picture showed $shown and counted one; HEAD counted none"
}
# Checks that the picture's address on SERVER (at BASE) answers nothing
# harmful: an empty picture or 204 (WHEN: "empty"), or, once nothing of the
# package is left, no server error ("no 5xx").
check_image_quiet() {
  local server=$1 base=$2 when=$3 code shown before
  before=$(counted 2>/dev/null || echo none)
  code=$(curl -sS --max-time 30 -o "$work/image.svg" -w '%{http_code} %{content_type}' "$base/hit-counter.svg") || code=none
  case $when:$code in
    empty:204\ * | "empty:200 image/svg+xml") ;;
    "no 5xx:"[1234]*) ;;
    *) fail "$server: with the counter gone, the picture answered '$code': $(head -c 200 "$work/image.svg")" ;;
  esac
  if [ "$code" = "200 image/svg+xml" ]; then
    shown=$(shown_in_image "$server" "$base/hit-counter.svg")
    [ "$shown" = empty ] || fail "$server: with the counter gone, the picture showed '$shown'"
  fi
  [ "$(counted 2>/dev/null || echo none)" = "$before" ] || fail "$server: with the counter gone, the picture counted"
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
# page that counts on it, its error log, and its port. All four run at once:
# lighttpd, whose Debian configuration listens on 80 as Apache's does, is
# moved to 8077 for the test.
servers="apache lighttpd nginx caddy"
web=/var/www/html
page='<html><body><p id="counter">COUNTER</p></body></html>'
caddyfile=/etc/caddy/Caddyfile
guides=/usr/share/doc/hit-counter
declare -A url log port
# The pages that the guides copy from the package's examples.
url[apache]=http://127.0.0.1/hit-counter.shtml
url[lighttpd]=http://127.0.0.1:8077/hit-counter.shtml
url[nginx]=http://127.0.0.1:8079/hit-counter-nginx.shtml
url[caddy]=http://127.0.0.1:81/hit-counter-caddy.shtml
log[apache]=/var/log/apache2/error.log
log[lighttpd]=/var/log/lighttpd/breakage.log
# nginx and Caddy reach the counter through its FastCGI responder, whose log
# (started by its init script) holds a failing hit's cause.
log[nginx]=/var/log/hit-counter-fcgi.log
log[caddy]=/var/log/hit-counter-fcgi.log
port[apache]=80 port[lighttpd]=8077 port[nginx]=8079 port[caddy]=81
config_test() {
  case $1 in
    apache) apache2ctl configtest ;;
    lighttpd) lighttpd -tt -f /etc/lighttpd/lighttpd.conf ;;
    nginx) nginx -t ;;
    caddy) caddy validate --adapter caddyfile --config "$caddyfile" ;;
  esac >"$work/config-test.log" 2>&1
}
# Caddy as the Caddy guide starts it where there is no systemd (Debian's
# caddy has no init script): as the caddy account with its groups and home,
# and the capability to listen below port 1024 that Debian's unit gives it
# (the test's site is on port 81, so that a start without it fails),
# its log in /var/log/caddy.log, which root opens (not in a folder of
# caddy's, where that account could put a link in its place).
caddy_start() {
  HOME=/var/lib/caddy start-stop-daemon --start --quiet --background --make-pidfile \
    --pidfile /run/caddy.pid --chdir / --output /var/log/caddy.log --exec /usr/bin/caddy \
    --startas /usr/bin/setpriv -- --reuid=caddy --regid=caddy --init-groups \
    --inh-caps +net_bind_service --ambient-caps +net_bind_service /usr/bin/caddy run --config "$caddyfile"
}
caddy_stop() {
  start-stop-daemon --stop --quiet --oknodo --retry 10 --pidfile /run/caddy.pid --remove-pidfile
}
start_server() {
  case $1 in
    apache) apache2ctl start 2>>"$work/apache.log" ;;
    lighttpd) /etc/init.d/lighttpd start >/dev/null ;;
    nginx) nginx ;;
    caddy) caddy_start ;;
  esac && wait_port_taken "${port[$1]}"
}
stop_server() {
  case $1 in
    apache) apache2ctl stop 2>>"$work/apache.log" ;;
    lighttpd) /etc/init.d/lighttpd stop >/dev/null ;;
    nginx) nginx -s quit 2>/dev/null ;;
    caddy) caddy_stop ;;
  esac || true
  wait_port_free "${port[$1]}"
}
start_all() {
  local server
  for server in $servers; do start_server "$server" || fail "$server does not start $1"; done
}
stop_all() {
  local server
  for server in $servers; do stop_server "$server"; done
}
# On each server: the configuration test, and then a page that shows no
# error text (the counter switched off or gone with the package).
check_quiet() {
  local server
  for server in $servers; do
    config_test "$server" || { fail "$server: configuration test fails $1: $(cat "$work/config-test.log")"; continue; }
    if start_server "$server"; then
      check_quiet_page "$server" "${url[$server]}"
      check_quiet_page "$server" "${url[$server]%/*}/$image_page"
      check_image_quiet "$server" "${url[$server]%/*}" "${2:-empty}"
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
# With nginx running: its pages keep their connections to the responder
# (the snippet's fastcgi_keep_conn, the upstream's keepalive). After pages
# one at a time, each nginx worker holds one idle connection at most, and
# some are still open, where one connection per page leaves none; then a
# restart of the responder closes them under nginx, and the next page
# counts all the same (nginx tries a kept connection that fails once more,
# on a new one).
check_kept_connections() {
  local socket=/run/hit-counter-fcgi-www-data.socket workers before kept log_size p
  workers=$(pgrep -c -P "$(cat /run/nginx.pid 2>/dev/null)" 2>/dev/null || true)
  workers=${workers:-0}
  log_size=$(stat -c %s "${log[nginx]}" 2>/dev/null || echo 0)
  before=$(counted)
  for _ in $(seq 20); do
    curl -fsS -o /dev/null "${url[nginx]}" || true
    curl -fsS -o /dev/null "${url[nginx]%/*}/hit-counter.svg" || true
  done
  kept=$(ss -xH state established src "$socket" | wc -l)
  [ "$(counted)" = $((before + 40)) ] || fail "nginx: 20 pages and 20 pictures took the file from $before to $(counted)"
  if [ "$kept" -ge 1 ] && [ "$kept" -le "$workers" ]; then
    echo "nginx: after 40 pages one at a time, $kept connections to the responder kept open ($workers workers)"
  else
    fail "nginx: after 40 pages one at a time, $kept connections to $socket are open, not 1 to $workers (one kept by each worker at most)"
  fi
  # Restarted from a shell of the usual open-file limit (1024, its soft
  # one: a container may keep even root from raising a hard one): the
  # responder has the unit's own all the same, which its share of
  # connections follows.
  (ulimit -S -n 1024 && service hit-counter-fcgi restart >/dev/null) || fail "service hit-counter-fcgi restart failed"
  check_page nginx "${url[nginx]}" "$(counted)" "right after the responder's restart, with kept connections"
  for p in $(responder_pids); do
    [ "$(awk '/^Max open files/ { print $4 }' "/proc/$p/limits")" -ge 8192 ] ||
      fail "nginx: the responder ($p) restarted from a shell of 1024 open files runs with $(grep '^Max open files' "/proc/$p/limits")"
  done
  check_lowered_hard_limit
  if tail -c +$((log_size + 1)) "${log[nginx]}" 2>/dev/null | grep -F "past its account's share"; then
    fail "nginx: the responder refused nginx's connections past its account's share"
  fi
  check_killed_before_answer
}
# Restarted from a shell whose hard open-file limit is 1024 too (ulimit -n):
# the responder has 8192 where root may raise it again, and where it may
# not (a container without the right), the restart says that the limit
# stays, and at what; the pages count either way. Then restarted as usual.
check_lowered_hard_limit() {
  local said limits
  said=$( (ulimit -n 1024 && service hit-counter-fcgi restart) 2>&1) ||
    fail "service hit-counter-fcgi restart from a hard limit of 1024 failed: $said"
  check_page nginx "${url[nginx]}" "$(counted)" "after a restart from a hard open-file limit of 1024"
  for p in $(responder_pids); do
    limits=$(awk '/^Max open files/ { print $4 }' "/proc/$p/limits")
    if [ "$limits" -ge 8192 ]; then continue; fi
    grep -qF "its open-file limit stays at this shell's hard limit, 1024, under 8192" <<<"$said" ||
      fail "nginx: the responder ($p) runs with $limits open files after a restart from a hard limit of 1024, and the restart said only: $said"
  done
  echo "nginx: restarted from a hard open-file limit of 1024: $(grep -o 'its open-file limit stays[^(]*' <<<"$said" || echo "8192 all the same")"
  service hit-counter-fcgi restart >/dev/null || fail "service hit-counter-fcgi restart failed"
}
# A worker killed after it stored a page's count and before it answered (its
# flush held back for a while by strace): the page counts once. nginx, whose
# kept connection then fails, must not send the page again on a new one.
check_killed_before_answer() {
  local before tracer traced page worker p
  # Pages enough that every nginx worker keeps a connection: the page below
  # goes on a kept one, whichever worker takes it.
  for _ in $(seq 60); do curl -fsS -o /dev/null "${url[nginx]}" || true; done
  before=$(counted)
  traced=$(responder_pids | paste -sd,)
  strace -qq -f --seccomp-bpf -e trace=fsync -e inject=fsync:delay_enter=4000000 -p "$traced" 2>/dev/null &
  tracer=$!
  sleep 0.5
  curl -sS -o "$work/killed.page" --max-time 10 "${url[nginx]}" &
  page=$!
  for _ in $(seq 150); do
    [ "$(counted)" = $((before + 1)) ] && break
    sleep 0.02
  done
  # The worker held in its flush: stopped by strace in the call (x86-64's 74).
  worker=
  for p in $(responder_pids); do
    [ "$(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null)" = t ] &&
      [ "$(cut -d' ' -f1 "/proc/$p/syscall" 2>/dev/null)" = 74 ] && worker=$p
  done
  [ -n "$worker" ] && kill -KILL "$worker"
  wait "$page" 2>/dev/null || true
  kill "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  sleep 1.5
  if [ -z "$worker" ]; then
    fail "nginx: no responder worker was seen in its flush (the count went from $before to $(counted))"
  elif [ "$(counted)" != $((before + 1)) ]; then
    fail "nginx: a page whose worker was killed after its count and before its answer took the count from $before to $(counted), not once"
  else
    echo "nginx: a page whose worker was killed after its count and before its answer counted once"
  fi
}
# nginx's site for the test: the web root and the guide's include line
# (INCLUDED, the file or pattern that line names) in a server block of its own.
write_nginx_site() {
  cat >/etc/nginx/sites-enabled/hit-counter-check <<EOF_NGINX
server {
	listen 127.0.0.1:8079;
	root $web;
	include $1;
}
EOF_NGINX
}
# Caddy's site as the Caddy guide has it: the snippet imported into a site
# block beside its root and file server.
write_caddy_site() {
  cat >"$caddyfile" <<EOF_CADDY
{
	admin off
}

http://127.0.0.1:81 {
	root * $web
	import /etc/caddy/hit-counter*.caddyfile
	file_server
}
EOF_CADDY
}
# Caddy's site as Debian's own Caddyfile has it, with what the Caddy guide
# has the administrator add by hand (admin off, the import line) and the
# test's address; its root stays Debian's, /usr/share/caddy, which the
# guide's own command changes.
write_stock_caddy_site() {
  cat >"$caddyfile" <<'EOF_CADDY'
{
	admin off
}

http://127.0.0.1:81 {
	# Set this path to your site's directory.
	root * /usr/share/caddy
	import /etc/caddy/hit-counter*.caddyfile

	# Enable the static file server.
	file_server
}
EOF_CADDY
}
# Runs every sh block of the installed page DOC (a guide), as it stands and
# in order, the way an administrator pastes them; a block that fails fails
# the test. Also checks that the packages the guide says its server needs
# ("apt install ...") are real and installed here.
run_doc() {
  local doc=$guides/$1.md script=$work/doc-$1.sh pkg
  [ -f "$doc" ] || { fail "no page $doc"; return; }
  awk '/^```/ { if (on) { on = 0; next } if ($0 == "```sh") { on = 1; next } } on' "$doc" >"$script"
  [ -s "$script" ] || { fail "$1.md has no commands to run"; return; }
  for pkg in $(grep -o '`apt install [a-z0-9 .+-]*`' "$doc" | tr -d '`' | sed 's/^apt install //'); do
    dpkg -s "$pkg" >/dev/null 2>&1 || fail "$1.md names the package $pkg, which is not installed here"
  done
  echo "   $1.md: $(grep -c . "$script") commands"
  sh -e -x "$script" >"$work/doc-$1.log" 2>&1 ||
    fail "the commands of $1.md failed: $(tail -n 5 "$work/doc-$1.log")"
}

# A package that this one upgrades, into $old_deb: version OLD, the last
# before the commit that first made version NEXT (a later commit that moves
# on from NEXT changes that line too), built from this repository's history
# by that version's own package script, as a tree of its own: outside this
# repository's work tree, which it lies in, as git would otherwise take it
# for a folder of this one's with no files.
build_old_package() {
  local old_version=$1 next=$2 first_new old
  first_new=$(git -C "$repo" log --reverse --format=%H -S"project(hit_counter VERSION $next" -- CMakeLists.txt 2>/dev/null | head -n 1) || true
  old=$(git -C "$repo" rev-parse -q --verify "${first_new:-none}^" 2>/dev/null) || return 1
  # A release that landed later than that commit: the commit it landed at.
  if [ -n "${3:-}" ]; then old=$(git -C "$repo" rev-parse -q --verify "$3^{commit}" 2>/dev/null) || return 1; fi
  git -C "$repo" show "$old:CMakeLists.txt" | grep -q "project(hit_counter VERSION $old_version" || return 1
  rm -rf "$work/v$old_version"
  mkdir -p "$work/v$old_version"
  git -C "$repo" archive "$old" | tar -x -C "$work/v$old_version"
  (cd "$work/v$old_version" && GIT_CEILING_DIRECTORIES=$work bash scripts/package.sh) >"$work/v$old_version.log" 2>&1 ||
    { tail -n 20 "$work/v$old_version.log"; return 1; }
  old_deb=$(ls "$work/v$old_version/build/package/hit-counter_${old_version}"_*.deb)
}

if [ "$(id -u)" -ne 0 ] || [ -e /var/lib/hit-counter ] || dpkg -s hit-counter >/dev/null 2>&1; then
  echo "-- not installed for real: needs root and no hit-counter on this machine"
elif ss -ltn | grep -qE ':(80|81|8077|8079) '; then
  echo "-- not installed for real: port 80, 81, 8077 or 8079 is taken, and Debian's servers listen on 80"
else
  echo "== installed for real"
  # As on a machine that lets its packages start their services: a policy
  # that forbids it (a container's policy-rc.d) is set aside for the test.
  # That and every file of the servers' that the test changes are put back
  # however the test ends.
  mkdir -p "$work/saved"
  cp -a /etc/lighttpd/lighttpd.conf /etc/caddy/Caddyfile "$work/saved/"
  # nginx's default site listens on 80, which Apache holds: set aside while
  # the test runs, as for a machine that serves both.
  nginx_default=
  if [ -e /etc/nginx/sites-enabled/default ] || [ -L /etc/nginx/sites-enabled/default ]; then
    mv /etc/nginx/sites-enabled/default "$work/saved/nginx-default"
    nginx_default=yes
  fi
  caddy_groups=" $(id -nG caddy) "
  lighttpd_before=$(ls /etc/lighttpd/conf-enabled)
  enabled_mods=()
  for m in include cgid headers; do
    [ -e "/etc/apache2/mods-enabled/$m.load" ] || enabled_mods+=("$m")
  done
  fcgiwrap_pid=
  # Switches off the lighttpd modules that were not on before the test.
  # Disabling one module may take those that depend on it along, so a module
  # may be off already.
  restore_lighttpd_modules() {
    local m
    for m in $(ls /etc/lighttpd/conf-enabled); do
      grep -qx "$m" <<<"$lighttpd_before" ||
        lighty-disable-mod "$(sed 's/^[0-9]*-//; s/\.conf$//' <<<"$m")" >/dev/null || true
    done
  }
  test_policy=
  put_back() {
    # A policy of the test's own (the upgrade under a container's policy) goes first.
    [ -z "$test_policy" ] || rm -f /usr/sbin/policy-rc.d
    test_policy=
    [ -e "$work/policy-rc.d" ] && mv "$work/policy-rc.d" /usr/sbin/policy-rc.d
    cp -a "$work/saved/lighttpd.conf" /etc/lighttpd/lighttpd.conf
    cp -a "$work/saved/Caddyfile" /etc/caddy/Caddyfile
    [ -z "$nginx_default" ] || mv "$work/saved/nginx-default" /etc/nginx/sites-enabled/default
    nginx_default=
    [ -n "$fcgiwrap_pid" ] && kill "$fcgiwrap_pid" 2>/dev/null
    rm -f /run/fcgiwrap.socket
    local group
    for group in www-data hit-counter-fcgi; do
      if [[ $caddy_groups == *" $group "* ]]; then
        adduser --quiet caddy "$group" >/dev/null 2>&1 || true
      else
        deluser --quiet caddy "$group" >/dev/null 2>&1 || true
      fi
    done
  }
  trap put_back EXIT
  if [ -e /usr/sbin/policy-rc.d ]; then mv /usr/sbin/policy-rc.d "$work/policy-rc.d"; fi
  sed -i 's/^server.port *= *80$/server.port = 8077/' /etc/lighttpd/lighttpd.conf
  grep -qx 'server.port = 8077' /etc/lighttpd/lighttpd.conf || fail "lighttpd's port could not be moved"
  mkdir -p "$web"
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
  runlevel_known=yes
  /sbin/runlevel >/dev/null 2>&1 || runlevel_known=

  echo "== an upgrade from 1.0.0, with every server running"
  if ! build_old_package 1.0.0 1.1.0; then
    echo "-- SKIPPED: 1.0.0 could not be built from this checkout's history (a shallow clone has none)"
  else
    dpkg -i "$old_deb" >>"$work/dpkg.log" 2>&1 || fail "1.0.0 does not install"
    # Set up as 1.0.0's README said: Apache's and lighttpd's snippets
    # switched on, nginx's included by its plain name with Debian's fcgiwrap
    # running, and Caddy's site with the block copied from 1.0.0's example
    # (the pictures from the package's folder), its pages templates.
    a2enmod -q include cgid headers >/dev/null
    a2enconf -q hit-counter >/dev/null
    lighty-enable-mod hit-counter >/dev/null
    write_nginx_site snippets/hit-counter.conf
    spawn-fcgi -s /run/fcgiwrap.socket -M 0660 -U www-data -G www-data -u www-data -g www-data \
      -P "$work/fcgiwrap.pid" -- /usr/sbin/fcgiwrap >/dev/null
    fcgiwrap_pid=$(cat "$work/fcgiwrap.pid")
    cat >"$caddyfile" <<EOF_CADDY
{
	admin off
}

http://127.0.0.1:81 {
	root * $web
	handle /hit-counter {
		@visitor expression \`{http.request.remote} != ""\`
		respond @visitor 404
		reverse_proxy unix//run/fcgiwrap.socket {
			transport fastcgi {
				env SCRIPT_FILENAME /usr/bin/hit-counter-cgi
			}
		}
	}
	handle /Images/Count-GIFs/* {
		root * /usr/share/hit-counter
		header Cache-Control "public, max-age=86400"
		file_server
	}
	handle {
		header Cache-Control "no-store, no-cache, must-revalidate, max-age=0"
		header Pragma "no-cache"
		header Expires "0"
		templates
		file_server
	}
}
EOF_CADDY
    sed 's|COUNTER|<!--#exec cmd="/usr/bin/hit-counter" -->|' <<<"$page" >"$web/hit-counter.shtml"
    sed 's|COUNTER|<!--# include virtual="/hit-counter" -->|' <<<"$page" >"$web/hit-counter-nginx.shtml"
    sed 's|COUNTER|{{httpInclude "/hit-counter"}}|' <<<"$page" >"$web/hit-counter-caddy.html"
    declare -A old_url
    old_url[apache]=${url[apache]} old_url[lighttpd]=${url[lighttpd]} old_url[nginx]=${url[nginx]}
    old_url[caddy]=http://127.0.0.1:81/hit-counter-caddy.html
    # Debian's fcgiwrap socket is www-data's, mode 0660: Caddy reached it
    # only in that group.
    adduser --quiet caddy www-data
    start_all "with 1.0.0"
    for server in $servers; do check_page "$server" "${old_url[$server]}" "$(counted)" 1.0.0; done

    # What the web server's account could make under 1.0.0, whose directory
    # was its own: a directory at the temporary file's name.
    setpriv --reuid=www-data --regid=www-data --clear-groups mkdir /var/lib/hit-counter/Counter.Txt.tmp
    dpkg -i "$deb" >"$work/upgrade.log" 2>&1 || fail "the upgrade failed: $(cat "$work/upgrade.log")"
    grep -qF 'Counter.Txt.tmp is a directory, and was left as it is' "$work/upgrade.log" ||
      fail "the upgrade did not say what it left at the temporary file's name"
    grep -qF 'see /usr/share/doc/hit-counter/upgrading.md' "$work/upgrade.log" ||
      fail "the upgrade from 1.0.0 did not point to its notes"
    # 1.0.0's fcgiwrap had Caddy in www-data's group, which may now hold the
    # count's lock: the upgrade names it.
    grep -qF "the group www-data of /var/lib/hit-counter has other members: caddy" "$work/upgrade.log" ||
      fail "the upgrade did not name caddy in the counter directory's group"
    cat "$work/upgrade.log" >>"$work/dpkg.log"
    # Nothing restarted by hand: each running server still serves its page
    # and the pictures, which are now the links of the digit alternative.
    for server in $servers; do check_page "$server" "${old_url[$server]}" "$(counted)" "after the upgrade"; done
    expect_setup "the upgrade from 1.0.0"
    zgrep -qF 'include snippets/hit-counter*.conf;' "$guides/NEWS.Debian.gz" ||
      fail "NEWS.Debian does not give nginx's new include line"

    echo "-- the steps of Upgrading: nginx and Caddy on the responder"
    sed -i 's|include snippets/hit-counter.conf;|include snippets/hit-counter*.conf;|' /etc/nginx/sites-enabled/hit-counter-check
    run_doc upgrading
    # Caddy: the copied blocks replaced with the snippet, the page renamed
    # to .shtml with the guide's include, Caddy restarted in its new group.
    write_caddy_site
    rm -f "$web/hit-counter-caddy.html"
    cp "$guides/examples/page-caddy.shtml" "$web/hit-counter-caddy.shtml"
    adduser --quiet caddy hit-counter-fcgi
    deluser --quiet caddy www-data
    stop_server caddy
    start_server caddy || fail "Caddy does not start with the snippet"
    # fcgiwrap gone: only the responder can answer now.
    kill "$fcgiwrap_pid"
    fcgiwrap_pid=
    for server in nginx caddy; do check_page "$server" "${url[$server]}" "$(counted)" "through the responder"; done
    stop_all
    service hit-counter-fcgi stop >/dev/null
    dpkg -P hit-counter >>"$work/dpkg.log" 2>&1 || fail "purging after the upgrade failed"
    rm -f /etc/nginx/sites-enabled/hit-counter-check "$web"/hit-counter*.shtml
    # The count is gone; the directory that www-data made stays, and with it
    # the counter's directory.
    [ "$(ls -A /var/lib/hit-counter 2>&1)" = Counter.Txt.tmp ] ||
      fail "purging after the upgrade left: $(ls -A /var/lib/hit-counter 2>&1)"
    rm -rf /var/lib/hit-counter
    # 1.0.0's snippet switched on lighttpd's ssi and setenv as well.
    restore_lighttpd_modules

    echo "-- the upgrade from 1.0.0 raced by www-data, which owns the directory until then"
    # An attacker of www-data's holds the directory's lock; from the moment
    # root waits for it, it tries over and over to make the directory 0770
    # and give it an ACL, lets the lock go after 2 s, and then, the moment
    # root touches Counter.Txt, swaps it (renameat2's exchange) with a link
    # to a setuid file of root's outside. None of it may reach that file or
    # leave the directory open, and a counter file that www-data broke is
    # reported, not adopted.
    cat >"$work/race.py" <<'EOF_RACE'
import ctypes, fcntl, os, stat, subprocess, sys, time
directory, target, hold = sys.argv[1], sys.argv[2], float(sys.argv[3])
name, swap = directory + "/Counter.Txt", directory + "/Counter.Txt.swap"
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
inode = ":%d " % os.stat(directory).st_ino
def root_waits():
    with open("/proc/locks") as locks:
        return any("-> FLOCK" in line and inode in line for line in locks)
os.symlink(target, swap)
untouched = os.lstat(name).st_ctime_ns
lock = os.open(directory, os.O_RDONLY)
fcntl.flock(lock, fcntl.LOCK_EX)
print("locked", flush=True)
waited = None
end = time.monotonic() + 60
while time.monotonic() < end:
    if waited is None and root_waits():
        waited = time.monotonic()
        print("root waits", flush=True)
    if lock is not None and waited is not None:
        try:
            os.chmod(directory, 0o770)
        except OSError:
            pass
        subprocess.run(["setfacl", "-m", "u:nobody:rwx", directory], stderr=subprocess.DEVNULL)
        if time.monotonic() - waited >= hold:
            os.close(lock)
            lock = None
    try:
        st = os.lstat(name)
    except OSError:
        continue
    if stat.S_ISREG(st.st_mode) and st.st_ctime_ns != untouched:
        if libc.renameat2(AT_FDCWD, name.encode(), AT_FDCWD, swap.encode(), RENAME_EXCHANGE) == 0:
            break
EOF_RACE
    outside=$work/outside-setuid
    install -m 04755 /dev/null "$outside"
    dpkg -i "$old_deb" >>"$work/dpkg.log" 2>&1 || fail "1.0.0 does not install again"
    [ "$(stat -c '%U:%G %a' /var/lib/hit-counter 2>&1)" = "www-data:www-data 750" ] ||
      fail "1.0.0 made /var/lib/hit-counter $(stat -c '%U:%G %a' /var/lib/hit-counter 2>&1)"
    count=$(counted)
    : >"$work/race.out"
    setpriv --reuid=www-data --regid=www-data --clear-groups /usr/bin/python3 - \
      /var/lib/hit-counter "$outside" 2 <"$work/race.py" >"$work/race.out" 2>&1 &
    attacker=$!
    for _ in $(seq 50); do grep -q locked "$work/race.out" && break; sleep 0.1; done
    grep -q locked "$work/race.out" || fail "the attacker did not take the lock: $(cat "$work/race.out")"
    dpkg -i "$deb" >"$work/race-upgrade.log" 2>&1 || fail "the raced upgrade failed: $(cat "$work/race-upgrade.log")"
    kill "$attacker" 2>/dev/null || true
    wait "$attacker" 2>/dev/null || true
    grep -q 'root waits' "$work/race.out" || fail "the attacker never saw root wait for the lock: $(cat "$work/race.out")"
    cat "$work/race-upgrade.log" >>"$work/dpkg.log"
    [ "$(stat -c '%U:%G %a' "$outside")" = "root:root 4755" ] ||
      fail "the raced upgrade changed a file outside the directory: root:root 4755 became $(stat -c '%U:%G %a' "$outside")"
    [ "$(stat -c '%U:%G %a' /var/lib/hit-counter)" = "root:www-data 750" ] ||
      fail "the raced upgrade left the directory $(stat -c '%U:%G %a' /var/lib/hit-counter), not root:www-data 750"
    acl=$(getfacl --skip-base --absolute-names /var/lib/hit-counter 2>/dev/null)
    [ -z "$acl" ] || fail "the raced upgrade left the directory an ACL: $(tr '\n' ' ' <<<"$acl")"
    if [ -f /var/lib/hit-counter/Counter.Txt ] && ! [ -L /var/lib/hit-counter/Counter.Txt ]; then
      [ "$(counted)" = "$count" ] || fail "the raced upgrade changed the count $count to $(counted)"
      [ "$(stat -c '%U:%G %a' /var/lib/hit-counter/Counter.Txt)" = "www-data:www-data 660" ] ||
        fail "the raced upgrade left Counter.Txt $(stat -c '%U:%G %a' /var/lib/hit-counter/Counter.Txt)"
    else
      grep -qF 'Counter.Txt is not a file of its own, and was left as it is' "$work/race-upgrade.log" ||
        fail "www-data broke the counter file in the raced upgrade, and the upgrade did not say so: $(cat "$work/race-upgrade.log")"
    fi
    grep -qF 'kept /var/lib/hit-counter' "$work/race-upgrade.log" &&
      fail "the raced upgrade reported the directory as kept: $(grep -F 'kept /var/lib/hit-counter' "$work/race-upgrade.log")"
    echo "the raced upgrade: the directory $(stat -c '%U:%G %a' /var/lib/hit-counter), the file outside $(stat -c %a "$outside"), the count $(counted)"
    service hit-counter-fcgi stop >/dev/null 2>&1 || true
    dpkg -P hit-counter >>"$work/dpkg.log" 2>&1 || fail "purging after the raced upgrade failed"
    rm -rf /var/lib/hit-counter "$outside"
    restore_lighttpd_modules
  fi

  echo "== an upgrade from 1.1.0, with nginx and Caddy counting through the responder"
  # 1.1.0 as it was released: the commit it landed at.
  if ! build_old_package 1.1.0 "$version" 6e78716cf774bf577fcd8d0dcab9e9a61824cb56; then
    echo "-- SKIPPED: 1.1.0 could not be built from this checkout's history (a shallow clone has none)"
  else
    dpkg -i "$old_deb" >>"$work/dpkg.log" 2>&1 || fail "1.1.0 does not install"
    [ -n "$runlevel_known" ] || service hit-counter-fcgi start >/dev/null
    # As 1.1.0's guides set nginx and Caddy up.
    write_nginx_site "snippets/hit-counter*.conf"
    write_caddy_site
    cp "$guides/examples/page-nginx.shtml" "$web/hit-counter-nginx.shtml"
    cp "$guides/examples/page-caddy.shtml" "$web/hit-counter-caddy.shtml"
    adduser --quiet caddy hit-counter-fcgi
    for server in nginx caddy; do
      start_server "$server" || fail "$server does not start with 1.1.0"
      check_page "$server" "${url[$server]}" "$(counted)" 1.1.0
    done
    [ "$(stat -c '%U:%G %a' /var/lib/hit-counter/Counter.Txt)" = "www-data:www-data 640" ] ||
      fail "1.1.0 made Counter.Txt $(stat -c '%U:%G %a' /var/lib/hit-counter/Counter.Txt)"
    responder_before=$(responder_pids)
    cp /etc/nginx/snippets/hit-counter.conf "$work/nginx-snippet-1.1.0.conf"
    dpkg -i "$deb" >"$work/upgrade-1.1.0.log" 2>&1 || fail "the upgrade from 1.1.0 failed: $(cat "$work/upgrade-1.1.0.log")"
    cat "$work/upgrade-1.1.0.log" >>"$work/dpkg.log"
    grep -qE 'recommended set-up|other members' "$work/upgrade-1.1.0.log" &&
      fail "the upgrade from 1.1.0 reported its own set-up: $(cat "$work/upgrade-1.1.0.log")"
    if [ -n "$runlevel_known" ]; then
      [ -n "$(responder_pids)" ] && [ "$(responder_pids)" != "$responder_before" ] ||
        fail "the upgrade from 1.1.0 did not restart the responder ($responder_before)"
    else
      # invoke-rc.d restarts nothing where the runlevel is unknown: the
      # upgrade says that the responder still runs as www-data, and the
      # restart it names moves it.
      grep -qF 'the responder still runs as www-data, which may stop it' "$work/upgrade-1.1.0.log" ||
        fail "the upgrade from 1.1.0 left the responder running as www-data without a word: $(cat "$work/upgrade-1.1.0.log")"
      service hit-counter-fcgi restart >/dev/null
    fi
    expect_setup "the upgrade from 1.1.0"
    expect_responder "the upgrade from 1.1.0"
    expect_unsignalled "the upgrade from 1.1.0"
    # nginx goes on with 1.1.0's snippet, on the group socket, until its
    # reload, which NEWS.Debian asks for; Caddy keeps that socket.
    for server in nginx caddy; do check_page "$server" "${url[$server]}" "$(counted)" "after the upgrade from 1.1.0"; done
    zgrep -qF 'service nginx reload' "$guides/NEWS.Debian.gz" || fail "NEWS.Debian does not say to reload nginx"
    # The upgrade's own output says it too (NEWS.Debian is shown only where
    # apt-listchanges is installed).
    grep -qF 'nginx (service nginx reload; until then /hit-counter.svg answers 404' "$work/upgrade-1.1.0.log" ||
      fail "the upgrade from 1.1.0 did not say that nginx is to be reloaded: $(grep hit-counter: "$work/upgrade-1.1.0.log")"
    config_test nginx || fail "nginx: configuration test fails after the upgrade from 1.1.0: $(cat "$work/config-test.log")"
    nginx -s reload
    sleep 1
    check_page nginx "${url[nginx]}" "$(counted)" "reloaded after the upgrade from 1.1.0"
    check_kept_connections
    # An administrator who kept a changed 1.1.0 snippet through the upgrade
    # (dpkg's question answered with N): it goes on to the socket by itself,
    # and the new upstream beside it, which nothing uses, changes nothing.
    cp /etc/nginx/snippets/hit-counter.conf "$work/nginx-snippet-new.conf"
    cp "$work/nginx-snippet-1.1.0.conf" /etc/nginx/snippets/hit-counter.conf
    config_test nginx || fail "nginx: configuration test fails with 1.1.0's snippet kept: $(cat "$work/config-test.log")"
    nginx -s reload
    sleep 1
    check_page nginx "${url[nginx]}" "$(counted)" "with 1.1.0's snippet kept after the upgrade"
    cp "$work/nginx-snippet-new.conf" /etc/nginx/snippets/hit-counter.conf
    stop_server nginx
    stop_server caddy
    service hit-counter-fcgi stop >/dev/null
    dpkg -P hit-counter >>"$work/dpkg.log" 2>&1 || fail "purging after the upgrade from 1.1.0 failed"
    rm -f /etc/nginx/sites-enabled/hit-counter-check "$web"/hit-counter*.shtml
    rm -rf /var/lib/hit-counter
  fi

  echo "== a first install"
  # The Caddy guide's own step puts caddy in the group of the responder's
  # socket.
  deluser --quiet caddy hit-counter-fcgi >/dev/null 2>&1 || true
  deluser --quiet caddy www-data >/dev/null 2>&1 || true
  lighttpd_before_guide=$(ls /etc/lighttpd/conf-enabled)
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  expect_setup "the install"
  # Debian's nginx.conf takes the upstream from conf.d at once, before any
  # site includes the snippet.
  config_test nginx || fail "nginx: configuration test fails after the install: $(cat "$work/config-test.log")"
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
  [ "$(stat -c '%U:%G %a' /var/lib/hit-counter/Counter.Txt.lock)" = "www-data:www-data 660" ] ||
    fail "root's run made the lock file $(stat -c '%U:%G %a' /var/lib/hit-counter/Counter.Txt.lock)"

  echo "-- switched on as the guides say, with the servers running"
  # What the guides leave to the administrator's editor: nginx's include
  # line in a server block, Caddy's import line in a site block.
  write_nginx_site "snippets/hit-counter*.conf"
  write_stock_caddy_site
  start_all "before their guides"
  for guide in apache lighttpd nginx caddy; do run_doc "$guide"; done
  # The Caddy guide changed Debian's root, which Caddy takes at its restart.
  grep -qF "root * $web" "$caddyfile" || fail "the Caddy guide left the site's root: $(grep root "$caddyfile")"
  for server in $servers; do check_page "$server" "${url[$server]}" "$(counted)" "after its guide"; done
  echo "-- the picture's address, on each server as its guide's section for a page without includes leaves it"
  for server in $servers; do check_image "$server" "${url[$server]%/*}"; done
  # Pictures and pages with the include, all at once on every server,
  # count one file exactly.
  before=$(counted) loads=
  for server in $servers; do
    base=${url[$server]%/*}
    for _ in $(seq 10); do curl -fsS -o /dev/null -w '%{content_type}\n' "$base/hit-counter.svg" 2>&1; done >"$work/mixed-images-$server" &
    loads="$loads $!"
    for _ in $(seq 10); do curl -fsS "${url[$server]}" 2>&1; echo; done >"$work/mixed-fragments-$server" &
    loads="$loads $!"
  done
  for load in $loads; do wait "$load" || true; done
  images=$(cat "$work"/mixed-images-* | grep -cx 'image/svg+xml' || true)
  fragments=$(cat "$work"/mixed-fragments-* | grep 'Count-GIFs/[0-9]\.Gif' | grep -vc 'Failed to' || true)
  [ "$images" = 40 ] && [ "$fragments" = 40 ] && [ "$(counted)" = $((before + 80)) ] ||
    fail "mixed, $images of 40 pictures and $fragments of 40 pages with the include answered, and the file went from $before to $(counted), not $((before + 80))"
  echo "mixed: 40 pictures and 40 pages on the four servers, the file from $before to $(counted)"
  check_kept_connections
  # The guides give Caddy the socket and nothing more: its account may not
  # open the counter's directory, and so cannot hold the count's lock.
  setpriv --reuid=caddy --regid=caddy --init-groups test -x /var/lib/hit-counter &&
    fail "after its guide the caddy account may enter /var/lib/hit-counter (groups: $(id -nG caddy))"
  stop_all
  # The responder, as the install started it on a machine without systemd:
  # its init script, through spawn-fcgi, on its two sockets, running as its
  # own account. (Where the machine's init keeps no runlevel, a container,
  # the guides' start did it.)
  expect_responder "the install"
  expect_unsignalled "the install"
  service hit-counter-fcgi status >/dev/null || fail "service hit-counter-fcgi status says it is not running"

  echo "-- another account in the socket's group churns its queue: nginx's pages count every time"
  # caddy, in the group hit-counter-fcgi after its guide, connects and
  # closes on the group socket as fast as it can, from several processes
  # (non-blocking connects, as nginx's own): nginx, on a queue of its own,
  # is never turned away.
  cat >"$work/churn.py" <<'EOF_CHURN'
import os, socket, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
for _ in range(5):
    if os.fork() == 0:
        break
end = time.monotonic() + seconds
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
    except OSError:
        pass
    s.close()
EOF_CHURN
  if start_server nginx; then
    before=$(counted) shown_pages=0
    setpriv --reuid=caddy --regid=caddy --init-groups /usr/bin/python3 "$work/churn.py" \
      /run/hit-counter-fcgi.socket 15 &
    churner=$!
    sleep 1
    for _ in $(seq 50); do
      curl -fsS "${url[nginx]}" 2>/dev/null | grep 'Count-GIFs/[0-9]\.Gif' | grep -qv 'Failed to' &&
        shown_pages=$((shown_pages + 1))
    done
    wait "$churner" 2>/dev/null || true
    [ "$shown_pages" = 50 ] && [ "$(counted)" = $((before + 50)) ] ||
      fail "under the churn, $shown_pages of 50 nginx pages showed the count, and the file went from $before to $(counted)"
    echo "nginx: under the churn, $shown_pages of 50 pages counted, the file from $before to $(counted)"

    echo "-- per-hit runs of www-data and nginx's pages at once count one file exactly"
    before=$(counted) mixers=
    for loop in 1 2 3; do
      for _ in $(seq 20); do setpriv --reuid=www-data --regid=www-data --init-groups /usr/bin/hit-counter; echo; done >"$work/mixed-hits-$loop" 2>&1 &
      mixers="$mixers $!"
      for _ in $(seq 20); do curl -fsS "${url[nginx]}" 2>&1; echo; done >"$work/mixed-pages-$loop" &
      mixers="$mixers $!"
    done
    for loop in $mixers; do wait "$loop" || true; done
    hits=$(cat "$work"/mixed-hits-* | grep '^<IMG SRC="/Images/Count-GIFs/[0-9]*\.Gif' | grep -vc 'Failed to' || true)
    pages=$(cat "$work"/mixed-pages-* | grep 'Count-GIFs/[0-9]\.Gif' | grep -vc 'Failed to' || true)
    [ "$hits" = 60 ] && [ "$pages" = 60 ] && [ "$(counted)" = $((before + 120)) ] ||
      fail "mixed, $hits of 60 per-hit runs and $pages of 60 nginx pages counted, and the file went from $before to $(counted), not $((before + 120)): $(grep -h -v Count-GIFs "$work"/mixed-* | sort -u | head -n 3)"
    echo "mixed: 60 per-hit runs and 60 nginx pages, the file from $before to $(counted)"
    stop_server nginx
  else
    fail "nginx does not start"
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
    chmod 0660 /var/lib/hit-counter/Counter.Txt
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
    # The guide names that log.
    grep -qF "${log[$server]}" "$guides/$server.md" || fail "$server.md does not name ${log[$server]}"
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

  echo "-- the responder killed by its own account, again and again: restarted each time, and said in its log"
  responder_log=/var/log/hit-counter-fcgi.log
  if start_server nginx; then
    restarts=0
    for round in 1 2 3 4; do
      first=$(responder_first)
      [ -n "$first" ] || { fail "kill $round: no first process of the responder is running"; break; }
      log_size=$(stat -c %s "$responder_log")
      setpriv --reuid=hit-counter-fcgi --regid=hit-counter-fcgi --init-groups kill -KILL "$first" ||
        fail "kill $round: hit-counter-fcgi could not kill the responder's first process $first"
      if ! counts_again "${url[nginx]}"; then
        fail "kill $round: nginx's page did not count again within 5 s of the kill of the responder ($first)"
        break
      fi
      tail -c +$((log_size + 1)) "$responder_log" |
        grep -qF "the responder (pid $first) was killed by signal KILL; starting it again" ||
        fail "kill $round: $responder_log does not say that the responder ($first) was restarted: $(tail -c +$((log_size + 1)) "$responder_log")"
      restarts=$round
    done
    [ "$restarts" = 4 ] && echo "nginx: the page counted again after each of 4 kills of the responder"
    stop_server nginx
  else
    fail "nginx does not start"
  fi
  # What keeps restarting it is root's: www-data may not signal it.
  supervisor=$(cat /run/hit-counter-fcgi.pid 2>/dev/null || true)
  [ -n "$supervisor" ] && [ "$(stat -c %U "/proc/$supervisor" 2>&1)" = root ] ||
    fail "the process in the responder's pidfile ($supervisor) is not root's: $(ps -o user=,args= -p "$supervisor" 2>&1)"
  for account in www-data caddy hit-counter-fcgi; do
    setpriv --reuid="$account" --regid="$account" --init-groups kill -0 "$supervisor" 2>/dev/null &&
      fail "$account may signal the process in the responder's pidfile ($supervisor)"
  done

  echo "-- the responder frozen (SIGSTOP): nginx's and Caddy's pages wait at most their snippets' bound"
  frozen=$(responder_pids)
  [ -n "$frozen" ] || fail "no responder runs to freeze"
  kill -STOP $frozen
  for server in nginx caddy; do
    if start_server "$server"; then
      started=$(date +%s)
      check_quiet_page "$server" "${url[$server]}"
      waited=$(($(date +%s) - started))
      [ "$waited" -le 9 ] || fail "$server: the page waited ${waited} s for a frozen responder"
      echo "$server: the page came in ${waited} s with the responder frozen"
      stop_server "$server"
    fi
  done
  kill -CONT $frozen

  echo "-- the responder stopped: nginx's and Caddy's pages show nothing where the count goes"
  service hit-counter-fcgi stop >/dev/null || fail "service hit-counter-fcgi stop failed"
  [ -n "$(responder_pids)" ] && fail "the responder still runs after its stop"
  alive "$supervisor" && fail "the responder's supervisor ($supervisor) still runs after the stop"
  count=$(counted)
  for server in nginx caddy; do
    start_server "$server" && check_quiet_page "$server" "${url[$server]}" &&
      check_image_quiet "$server" "${url[$server]%/*}" empty
    stop_server "$server"
  done
  [ "$(counted)" = "$count" ] || fail "pages counted with the responder stopped"
  # A pidfile left naming a pid that another process (root's, here) has
  # since taken: the responder is not running, and starts.
  sleep 60 &
  stale=$!
  echo "$stale" >/run/hit-counter-fcgi.pid
  service hit-counter-fcgi status >/dev/null && fail "service hit-counter-fcgi status took a stale pid ($stale) for the responder"
  service hit-counter-fcgi start >/dev/null || fail "service hit-counter-fcgi start failed"
  [ -n "$(responder_pids)" ] || fail "with a stale pid in its pidfile, the responder did not start"
  kill "$stale"
  wait "$stale" 2>/dev/null || true

  echo "-- installed over itself with the servers and the responder running"
  start_all "before the reinstall"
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
  for server in $servers; do
    check_page "$server" "${url[$server]}" "$count"
    count=$((count + 1))
  done

  echo "-- installed over itself under a policy that forbids every service's action: the upgrade says what it left"
  if [ -e /usr/sbin/policy-rc.d ]; then
    fail "a policy-rc.d is in place that the test did not set aside"
  else
    responder_before=$(responder_pids)
    test_policy=yes
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    dpkg -i "$deb" >"$work/policy-upgrade.log" 2>&1 || fail "the upgrade under the policy failed: $(cat "$work/policy-upgrade.log")"
    rm -f /usr/sbin/policy-rc.d
    test_policy=
    cat "$work/policy-upgrade.log" >>"$work/dpkg.log"
    grep -qF "hit-counter: reinstalled $version, but not reloaded: Apache (service apache2 reload), lighttpd (service lighttpd force-reload), the responder, which still runs the program it started with (service hit-counter-fcgi restart)" "$work/policy-upgrade.log" ||
      fail "the upgrade under the policy did not name Apache, lighttpd and the responder: $(grep hit-counter: "$work/policy-upgrade.log")"
    # What that line says to do, done.
    service apache2 reload >/dev/null 2>&1 || apache2ctl graceful 2>>"$work/apache.log" || true
    service lighttpd force-reload >/dev/null 2>&1 || true
    service hit-counter-fcgi restart >/dev/null
    [ "$(responder_pids)" != "$responder_before" ] || fail "the responder's restart after the upgrade under the policy left it as it was"
  fi
  stop_all

  echo "== removed, with the guides' lines in place"
  count=$(counted)
  dpkg -r hit-counter >"$work/remove.log" 2>&1
  cat "$work/remove.log" >>"$work/dpkg.log"
  [ "$(counted)" = "$count" ] || fail "removing the package lost the count"
  for s in $snippets; do [ -f "$s" ] || fail "removing the package deleted $s"; done
  [ -e /etc/apache2/conf-enabled/hit-counter.conf ] && fail "removing left the Apache snippet on"
  [ -e /etc/lighttpd/conf-enabled/50-hit-counter.conf ] && fail "removing left the lighttpd snippet on"
  # Only the snippet: the modules that lighttpd had on before its guide are
  # all that is on.
  # (and the file that answers the picture's address in the snippet's place)
  [ "$(ls /etc/lighttpd/conf-enabled)" = "$(printf '%s\n' $lighttpd_before_guide 50-hit-counter-removed.conf | sort)" ] ||
    fail "removing left lighttpd's modules as: $(ls /etc/lighttpd/conf-enabled | tr '\n' ' '), not $(tr '\n' ' ' <<<"$lighttpd_before_guide") and 50-hit-counter-removed.conf"
  [ -L /etc/apache2/conf-enabled/hit-counter-removed.conf ] ||
    fail "removing did not switch on Apache's hit-counter-removed.conf"
  grep -q 'AH01374' "$work/remove.log" || fail "removing did not say what Apache's mod_include leaves in its log"
  [ -n "$(ls -A /usr/share/hit-counter/Images/Count-GIFs 2>/dev/null)" ] && fail "removing left the served pictures' links"
  update-alternatives --query hit-counter-digits >/dev/null 2>&1 && fail "removing left the alternative"
  [ -n "$(responder_pids)" ] && fail "removing left the responder running"
  check_quiet "after the remove"

  echo "== installed again: what was switched on is on again"
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  [ -n "$runlevel_known" ] || service hit-counter-fcgi start >/dev/null
  [ -L /etc/apache2/conf-enabled/hit-counter.conf ] || fail "the reinstall did not switch Apache's snippet back on"
  [ -L /etc/lighttpd/conf-enabled/50-hit-counter.conf ] || fail "the reinstall did not switch lighttpd's snippet back on"
  for link in /etc/apache2/conf-enabled/hit-counter-removed.conf /etc/lighttpd/conf-enabled/50-hit-counter-removed.conf; do
    [ -L "$link" ] && fail "the reinstall left $link on"
  done
  [ "$(counted)" = "$count" ] || fail "the reinstall changed the count"
  check_counting "after the reinstall"
  [ "$(counted)" = $((count + 4)) ] || fail "after the reinstall's hits the file holds $(counted), not $((count + 4))"

  echo "== purged, with the guides' lines in place"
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
  for f in /etc/init.d/hit-counter-fcgi /var/log/hit-counter-fcgi.log /run/hit-counter-fcgi.socket \
           /run/hit-counter-fcgi-www-data.socket; do
    [ -e "$f" ] && fail "purging left $f"
  done
  ls /etc/rc*.d 2>/dev/null | grep -q hit-counter-fcgi && fail "purging left the responder's rc links"
  check_quiet "after the purge" "no 5xx"

  echo "== installed after the purge: the guides' include lines count again"
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  # Purging forgot that Apache's and lighttpd's snippets were on, as
  # Debian's packages do: installing switches nothing on by itself.
  [ -e /etc/apache2/conf-enabled/hit-counter.conf ] && fail "installing after the purge switched Apache's snippet on"
  [ -e /etc/lighttpd/conf-enabled/50-hit-counter.conf ] && fail "installing after the purge switched lighttpd's snippet on"
  [ -n "$runlevel_known" ] || service hit-counter-fcgi start >/dev/null
  servers="nginx caddy" check_counting "after installing again"
  [ "$(counted)" = 3 ] || fail "a new count after the purge holds $(counted), not 3"
  dpkg -P hit-counter >>"$work/dpkg.log" 2>&1

  echo "-- a directory that is already there keeps its owner and mode, and the install says so"
  for shape in "www-data:www-data 770" "root:root 755"; do
    read -r owner mode <<<"$shape"
    install -d -o "${owner%:*}" -g "${owner#*:}" -m "$mode" /var/lib/hit-counter
    dpkg -i "$deb" >"$work/odd-install.log" 2>&1
    cat "$work/odd-install.log" >>"$work/dpkg.log"
    [ "$(stat -c '%U:%G %a' /var/lib/hit-counter)" = "$shape" ] ||
      fail "the directory $shape became $(stat -c '%U:%G %a' /var/lib/hit-counter)"
    [ "$(stat -c '%U:%G %a %s' /var/lib/hit-counter/Counter.Txt 2>&1)" = "www-data:www-data 660 1" ] ||
      fail "Counter.Txt made in it is $(stat -c '%U:%G %a %s' /var/lib/hit-counter/Counter.Txt 2>&1)"
    grep -qF "kept /var/lib/hit-counter $shape as it is; the recommended set-up is" "$work/odd-install.log" ||
      fail "installing over a directory $shape did not say so: $(cat "$work/odd-install.log")"
    if [ "$shape" = "www-data:www-data 770" ]; then
      # Purging deletes the count, and nothing else of the directory's.
      echo notes >/var/lib/hit-counter/README
      dpkg -P hit-counter >>"$work/dpkg.log" 2>&1
      [ "$(ls -A /var/lib/hit-counter 2>&1)" = README ] ||
        fail "purging a directory with other files left: $(ls -A /var/lib/hit-counter 2>&1)"
    else
      dpkg -P hit-counter >>"$work/dpkg.log" 2>&1
    fi
    rm -rf /var/lib/hit-counter
  done
  # The package's own set-up draws no word.
  dpkg -i "$deb" >"$work/plain-install.log" 2>&1
  grep -qE 'recommended set-up|other members' "$work/plain-install.log" && fail "a first install reported its own directory"
  dpkg -P hit-counter >>"$work/dpkg.log" 2>&1
  # A link that the web server's account planted where the counter file goes
  # must not lead the install to make or change the file it names.
  install -d -o www-data -g www-data -m 0750 /var/lib/hit-counter
  ln -s /etc/hit-counter-planted /var/lib/hit-counter/Counter.Txt
  dpkg -i "$deb" >>"$work/dpkg.log" 2>&1
  [ -e /etc/hit-counter-planted ] && { fail "the install followed a planted link"; rm -f /etc/hit-counter-planted; }
  dpkg -P hit-counter >>"$work/dpkg.log" 2>&1
  rm -rf /var/lib/hit-counter

  echo "-- putting the machine back"
  put_back
  trap - EXIT
  if [ -n "$syslog_listener" ]; then
    kill "$syslog_listener" 2>/dev/null || true
    wait "$syslog_listener" 2>/dev/null || true
    rm -f /dev/log
  fi
  rm -f /etc/nginx/sites-enabled/hit-counter-check "$web"/hit-counter*.shtml "$web"/hit-counter-caddy.html "$web/$image_page"
  [ ${#enabled_mods[@]} -eq 0 ] || a2dismod -q -f "${enabled_mods[@]}" >/dev/null
  restore_lighttpd_modules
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
for d in iis-web.config apache2.conf lighttpd.conf nginx.conf Caddyfile page.shtml page-iis.shtml page-image.html; do expect_file "$work/zip/examples/$d"; done
grep -qF 'path="hit-counter.svg"' "$work/zip/examples/iis-web.config" || fail "the zip's web.config maps no handler to /hit-counter.svg"
expect_file "$work/zip/docs/iis.md"
for exe in hit-counter.exe hit-counter-cgi.exe; do
  file "$work/zip/$exe" | grep -q 'PE32 executable (console) Intel 80386' ||
    fail "$exe is not a 32-bit console program"
done

# (TMPDIR: the Wine server's directory, which it leaves behind, in the work
# directory rather than /tmp.)
mkdir -p "$work/wine-tmp"
export WINEPREFIX=$work/wine-prefix TMPDIR=$work/wine-tmp WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
