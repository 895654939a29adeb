#!/usr/bin/env bash
# Installs what the build and tests need when it is missing, checks the
# layout, builds the native and the 32-bit Windows programs, and runs every
# test: on the release build (the Windows program under Wine, the demo site in
# a browser, the packages, the injected faults and valgrind included), on a
# build under AddressSanitizer and UndefinedBehaviorSanitizer, and the bounded
# fuzz runs (60 seconds each; the CMake cache variable HIT_COUNTER_FUZZ_SECONDS sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages --for "the build, packaging and test tools it needs (the Windows cross compiler, Wine, web servers and a browser among them)" \
  "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_node

# The browser tests' Node.js packages (playwright-core: it drives Debian's
# chromium, and downloads no browser of its own).
if ! [ -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund)
fi

echo "== layout (clang-format)"
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

jobs=$(nproc)
for preset in test asan fuzz; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done
