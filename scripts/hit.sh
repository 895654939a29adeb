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
# The fragment has no line end; a failure's line for the log goes on a line
# of its own after it.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
./build/default/hit-counter 2>"$errors" && status=0 || status=$?
echo
cat "$errors" >&2
exit "$status"
