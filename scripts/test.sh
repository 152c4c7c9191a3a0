#!/usr/bin/env bash
# Builds and runs every check the project has: the test suite in a normal
# build, zlib and sqlite3 from Debian's source packages built through qelasm
# as GCC's assembler (their tests passing, every object equal to GNU as's),
# what scripts/run.sh tells a newcomer, the library and tools under
# the strict warning set, the test suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz
# targets for a bounded time, the installed-package check, and the Debian
# packages built, linted and installed into an empty root. A missing check
# script is a failure, never a silent skip.
set -euo pipefail
cd "$(dirname "$0")/.."
for script in scripts/check-run.sh scripts/check-codebase.sh scripts/check-cxx-codebases.sh scripts/fuzz.sh scripts/check-install.sh scripts/build-deb.sh scripts/check-deb.sh; do
  if [ ! -f "$script" ]; then
    echo "test.sh: $script is missing" >&2
    exit 1
  fi
done
bash scripts/install-deps.sh

echo "== Release build and tests"
cmake --preset default
cmake --build --preset default
ctest --preset default

echo "== Real C code bases (zlib, sqlite3) built through qelasm as GCC's assembler, objects against GNU as's"
bash scripts/check-codebase.sh build/qelasm

echo "== Real C++ code bases (tinyxml2, double-conversion) built through qelasm as G++'s assembler, their tests run"
bash scripts/check-cxx-codebases.sh build/qelasm

echo "== scripts/run.sh: a short report whose suggested commands work"
bash scripts/check-run.sh

echo "== Strict warnings build (library and tools) and tests"
cmake --preset ci-strict
cmake --build --preset ci-strict
ctest --preset ci-strict

echo "== Sanitizer build and tests"
cmake --preset asan-ubsan
cmake --build --preset asan-ubsan
ctest --preset asan-ubsan

echo "== Fuzz targets"
bash scripts/fuzz.sh

echo "== Installed package: C and C++ consumers, shared and static library, pkg-config, Python module"
bash scripts/check-install.sh

echo "== Debian packages: lintian, dpkg into an empty root, the installed files used"
bash scripts/check-deb.sh
echo "== All checks passed"
