#!/usr/bin/env bash
# Builds the program (release) and counts one hit. The counter file lies in
# build/default/var/Counter.Txt; each further run shows the next number.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages --for "the build tools it needs" "${BUILD_PACKAGES[@]}"
cmake --preset default >/dev/null
cmake --build --preset default --target hit-counter >/dev/null
mkdir -p build/default/var
./build/default/hit-counter && status=0 || status=$?
echo
exit "$status"
