#!/usr/bin/env bash
# Builds and runs every check the project has: the test suite in a normal
# build and again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# fuzz targets for a bounded time, and the installed-package check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

echo "== Release build and tests"
cmake --preset default
cmake --build --preset default
ctest --preset default

echo "== Sanitizer build and tests"
cmake --preset asan-ubsan
cmake --build --preset asan-ubsan
ctest --preset asan-ubsan

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzz targets"
  bash scripts/fuzz.sh
fi

if [ -x scripts/check-install.sh ]; then
  echo "== Installed package and consumer example"
  bash scripts/check-install.sh
fi
echo "== All checks passed"
