#!/usr/bin/env bash
# Makes the packages with the standard paths, whatever build trees exist:
# the Debian package (programs in /usr/bin, the counter file in
# /var/lib/hit-counter), built by debhelper from debian/ with
# dpkg-buildpackage in a copy of the source tree, and the 32-bit Windows zip
# (C:\Counter.Txt), made by CPack; both end up in build/package. The
# maintainer field comes from DEBFULLNAME and DEBEMAIL when both are set, as
# for Debian's own tools.
#
#   bash scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. scripts/deps.sh
ensure_packages --for "the build tools it needs (the Windows cross compiler among them)" \
  "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

out=build/package
mkdir -p "$out"
rm -f "$out"/hit-counter_*.deb "$out"/hit-counter_*.buildinfo "$out"/hit-counter_*.changes

echo "== the Debian package (debhelper)"
# A copy of the files that the repository tracks (or, outside a git checkout,
# of everything but build trees), so that nothing of an earlier build or of
# another tree reaches the package; dpkg-buildpackage writes its results
# beside it.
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

echo "== the Windows zip (CPack)"
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
(cd "$out/win32" && cpack -G ZIP)
ls -l "$out"/hit-counter_*.deb "$out"/win32/hit-counter-*-win32.zip
if command -v lintian >/dev/null; then
  lintian --pedantic --fail-on error,warning "$out"/hit-counter_*.deb && echo "lintian: no findings"
fi
