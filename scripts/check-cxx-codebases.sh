#!/bin/bash
# check-cxx-codebases.sh - C++ code bases from Debian's source packages built
# by g++ -masm=intel with qelasm as the assembler (`as` in a -B folder), at
# -O0, -O2 and -O3 -fPIC, and their own tests run:
#   tinyxml2           xmltest (its 463 checks)
#   double-conversion  its cctest suites through ctest
# Needs g++ and cmake; adds deb-src entries for apt-get source when none exist.
# Usage: scripts/check-cxx-codebases.sh [QELASM]     (default build/qelasm)
set -euo pipefail
cd "$(dirname "$0")/.."
qelasm=$(realpath -e "${1:-build/qelasm}" 2>/dev/null) ||
    { echo "check-cxx-codebases: FAILED: ${1:-build/qelasm} is missing: build it first" >&2; exit 1; }
fail() {
    echo "check-cxx-codebases: FAILED: $*" >&2
    exit 1
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
. scripts/debian-sources.sh
enable_deb_src

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/src"
ln -s "$qelasm" "$work/bin/as"
(cd "$work/src" && apt-get source tinyxml2 double-conversion >/dev/null 2>&1) ||
    { echo "apt-get source failed (deb-src entries?)" >&2; exit 1; }
tinyxml2=$(echo "$work"/src/tinyxml2-*/)
dconv=$(echo "$work"/src/double-conversion-*/)

# the driver must run qelasm, not the system's as
echo 'int main() { return 0; }' >"$work/probe.cpp"
probe=$(g++ -v -masm=intel -B "$work/bin/" -c -o "$work/probe.o" "$work/probe.cpp" 2>&1)
grep -q "^ $work/bin/as " <<<"$probe" || { echo "g++ does not run $work/bin/as" >&2; exit 1; }

failed=0
for level in "-O0" "-O2" "-O3 -fPIC"; do
    flags="-masm=intel $level -B $work/bin/"
    tag=$(echo "$level" | tr -d ' -')

    # tinyxml2: xmltest reads resources/ and writes resources/out/ in its folder
    # shellcheck disable=SC2086
    g++ $flags -o "$work/xmltest.$tag" "$tinyxml2/tinyxml2.cpp" "$tinyxml2/xmltest.cpp"
    if (cd "$tinyxml2" && "$work/xmltest.$tag" >"$work/xmltest.$tag.out" 2>&1) &&
        grep -q "Fail 0" "$work/xmltest.$tag.out"; then
        echo "tinyxml2 $level: $(grep -o 'Pass [0-9]*, Fail [0-9]*' "$work/xmltest.$tag.out")"
    else
        echo "tinyxml2 $level: FAILED"; tail -5 "$work/xmltest.$tag.out"; failed=1
    fi

    # double-conversion: its CMake build with the tests
    cmake -S "$dconv" -B "$work/dc.$tag" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_CXX_FLAGS="$flags" >/dev/null
    cmake --build "$work/dc.$tag" -j8 >"$work/dc.$tag.log" 2>&1 ||
        { echo "double-conversion $level: build FAILED"; tail -20 "$work/dc.$tag.log"; failed=1; continue; }
    if (cd "$work/dc.$tag" && ctest -j8 >"$work/dc.$tag.test" 2>&1); then
        echo "double-conversion $level: $(grep 'tests passed' "$work/dc.$tag.test")"
    else
        echo "double-conversion $level: FAILED"; tail -20 "$work/dc.$tag.test"; failed=1
    fi
done
exit $failed
