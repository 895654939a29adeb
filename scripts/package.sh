#!/usr/bin/env bash
# Makes the packages with the standard paths, whatever build trees exist,
# into build/package:
# - deb: the Debian package (programs in /usr/bin, the counter file in
#   /var/lib/hit-counter), built by debhelper from debian/ with
#   dpkg-buildpackage in a copy of the source tree, and checked by lintian;
#   the maintainer field comes from DEBFULLNAME and DEBEMAIL when both are
#   set, as for Debian's own tools;
# - zip: the 32-bit Windows zip (C:\Counter.Txt), cross-built with
#   mingw-w64 and laid out by its install rules, in build/package/win32;
#   the same tree gives the same bytes (packaging/win32-zip.py);
# - with no argument, both.
# It installs the Debian packages that the chosen ones need and that are
# missing, after naming them: the build tools, and debhelper and lintian for
# the Debian package, mingw-w64 and Python for the zip.
#
#   bash scripts/package.sh deb      the Debian package alone
#   bash scripts/package.sh zip      the Windows zip alone
#   bash scripts/package.sh          both
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
usage="usage: bash scripts/package.sh [deb|zip]   (no argument: both)"
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
case ${1:-both} in
  deb) make_deb=1 make_zip=0 what="the build tools it needs for the Debian package" ;;
  zip) make_deb=0 make_zip=1 what="the build tools it needs for the Windows zip" ;;
  both) make_deb=1 make_zip=1 what="the build tools it needs for the Debian package and the Windows zip" ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
. scripts/deps.sh
needed=("${BUILD_PACKAGES[@]}")
[ "$make_deb" = 1 ] && needed+=("${DEB_PACKAGES[@]}")
[ "$make_zip" = 1 ] && needed+=("${ZIP_PACKAGES[@]}")
ensure_packages --for "$what" "${needed[@]}"

out=build/package
mkdir -p "$out"
if [ "$make_deb" = 1 ]; then
  echo "== the Debian package (debhelper)"
  rm -f "$out"/hit-counter_*.deb "$out"/hit-counter_*.buildinfo "$out"/hit-counter_*.changes
  # A copy of the files that the repository tracks (or, outside a git
  # checkout, of everything but build trees), so that nothing of an earlier
  # build or of another tree reaches the package; dpkg-buildpackage writes
  # its results beside it.
  deb_work=$out/deb
  rm -rf "$deb_work"
  mkdir -p "$deb_work/hit-counter"
  if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$repo" ls-files -z --cached --others --exclude-standard |
      (cd "$repo" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
      tar -C "$repo" --null -T - -cf - | tar -C "$deb_work/hit-counter" -xf -
  else
    tar -C "$repo" --exclude=./build --exclude=node_modules -cf - . | tar -C "$deb_work/hit-counter" -xf -
  fi
  if [ -n "${DEBFULLNAME:-}" ] && [ -n "${DEBEMAIL:-}" ]; then
    maintainer="$DEBFULLNAME <$DEBEMAIL>"
    case $maintainer in *'|'* | *$'\n'*) echo "DEBFULLNAME or DEBEMAIL holds '|' or a line end" >&2; exit 1 ;; esac
    sed -i "s|^Maintainer: .*|Maintainer: $maintainer|" "$deb_work/hit-counter/debian/control"
    sed -i "s|^ -- .*  \(.*\)$| -- $maintainer  \1|" "$deb_work/hit-counter/debian/changelog"
  fi
  (cd "$deb_work/hit-counter" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$out/deb-build.log" 2>&1 ||
    { tail -n 60 "$out/deb-build.log"; echo "dpkg-buildpackage failed; its log: $out/deb-build.log" >&2; exit 1; }
  mv "$deb_work"/hit-counter_*.deb "$out/"
  ls -l "$out"/hit-counter_*.deb
  # Its findings fail the run, whatever is made after the package.
  if command -v lintian >/dev/null; then
    lintian --pedantic --fail-on error,warning "$out"/hit-counter_*.deb ||
      { echo "lintian has findings on the package" >&2; exit 1; }
    echo "lintian: no findings"
  fi
fi

if [ "$make_zip" = 1 ]; then
  echo "== the Windows zip"
  # The same tree gives the same zip. Its files carry the date of the last
  # changelog entry, as the Debian package's do (dpkg-buildpackage takes
  # SOURCE_DATE_EPOCH from there too), and so do the .exe files' headers,
  # which strip would stamp with the time of the strip otherwise.
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l debian/changelog -S Timestamp)}
  cmake --preset package >/dev/null
  cmake --build --preset package -j "$(nproc)"
  # The Windows build's install rules, stripped, lay out the files as CPack
  # would; CPack's own zip is left aside, as it lists the files in the order
  # that the file system gives them, dates them in the local time zone and
  # names the builder's user and group.
  stage=$out/win32/zip-stage
  rm -rf "$stage"
  cmake --install "$out/win32" --prefix "$repo/$stage" --strip >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/win32/CMakeCache.txt")
  rm -f "$out"/win32/hit-counter-*-win32.zip
  python3 packaging/win32-zip.py "$stage" "$out/win32/hit-counter-$version-win32.zip"
  ls -l "$out"/win32/hit-counter-*-win32.zip
fi
