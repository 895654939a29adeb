#!/usr/bin/env bash
# Makes the packages with the standard paths, whatever build trees exist:
# the Debian package (programs in /usr/bin, the counter file in
# /var/lib/hit-counter) and the 32-bit Windows zip (C:\Counter.Txt), in
# build/package. The maintainer field comes from DEBFULLNAME and DEBEMAIL
# when both are set, as for Debian's own tools.
#
#   bash scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-i686

options=()
if [ -n "${DEBFULLNAME:-}" ] && [ -n "${DEBEMAIL:-}" ]; then
  options+=("-DHIT_COUNTER_MAINTAINER=$DEBFULLNAME <$DEBEMAIL>")
fi
cmake --preset package "${options[@]}" >/dev/null
cmake --build --preset package -j "$(nproc)"
(cd build/package && cpack -G DEB)
(cd build/package/win32 && cpack -G ZIP)
ls -l build/package/hit-counter_*.deb build/package/win32/hit-counter-*-win32.zip
if command -v lintian >/dev/null; then
  lintian --pedantic --fail-on error,warning build/package/hit-counter_*.deb && echo "lintian: no findings"
fi
