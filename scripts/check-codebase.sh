#!/usr/bin/env bash
# Builds real C code bases from Debian's source packages entirely through
# qelasm as GCC's assembler (CC="gcc -masm=intel -B DIR/", DIR/as a link to
# qelasm), runs their own tests, and compares every object with GNU as's:
# each .s GCC wrote (kept by -save-temps=obj) is assembled by both and the
# two objects compared as a linker sees them (scripts/compare-objects.py).
#
#   zlib     ./configure && make && make test, at -O0, -O2, -O3 and -O2 -g (the
#            static objects and the -fPIC ones of the shared library)
#   sqlite3  the amalgamation (sqlite3.c, one translation unit of 240 000
#            lines) made by its own build, whose tools (lemon, mkkeywordhash)
#            are built through qelasm too; the shell, fuzzcheck and
#            sessionfuzz at -O2, then fuzzcheck over the test databases
#            test/fuzzdata*.db (46 000 cases) and sessionfuzz over its data
#
#   bash scripts/check-codebase.sh [QELASM]     (default build/qelasm)
#
# Installs what it needs (apt-get, as root or through sudo) and adds deb-src
# beside the deb entries of the APT sources when no deb-src entry exists
# (again: nothing to do). An archive that cannot be reached, a build or test
# that fails, or any difference between the objects is a failure with a
# message, never a skip. Takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
qelasm=$(realpath -e "${1:-build/qelasm}" 2>/dev/null) || {
  echo "check-codebase: FAILED: ${1:-build/qelasm} is missing: build it first (cmake --build --preset default)" >&2
  exit 1
}
fail() {
  echo "check-codebase: FAILED: $*" >&2
  exit 1
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

. scripts/debian-sources.sh

enable_deb_src
echo "check-codebase: apt-get update"
$sudo apt-get update -qq || fail "apt-get update failed: the Debian archive cannot be reached"
packages=(gcc make binutils dpkg-dev tcl bzip2 xz-utils python3)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "check-codebase: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" || fail "apt-get install ${missing[*]} failed"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$qelasm" "$work/bin/as"
cc="gcc -masm=intel -B$work/bin/"
[ "$($cc -print-prog-name=as)" = "$work/bin/as" ] || fail "gcc -B$work/bin/ does not run $work/bin/as"
"$work/bin/as" --version | grep -q '^qelasm' || fail "$work/bin/as --version does not name qelasm"

fetch() {
  echo "check-codebase: apt-get source $1" >&2
  (cd "$work/src" && apt-get source -qq "$1" >"$work/fetch-$1.log" 2>&1) || {
    cat "$work/fetch-$1.log" >&2
    fail "apt-get source $1 failed: the Debian source archive cannot be reached or has no $1"
  }
  local dir
  dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1*" | head -n 1)
  [ -n "$dir" ] || fail "apt-get source $1 unpacked no folder"
  echo "$dir"
}

# Runs a step with its output in LOG, shown only when it fails.
step() {
  local log=$1 what=$2
  shift 2
  "$@" >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    fail "$what"
  }
}

# Assembles every .s under DIR newer than DIR/.qelasm-stamp with GNU as and
# with qelasm (as GCC runs it) and compares the two objects.
compare_objects() {
  local dir=$1 name=$2 s n=0
  local pairs=()
  while IFS= read -r -d '' s; do
    as --64 -o "$s.gnu.o" "$s" 2>"$s.gnu.err" || {
      cat "$s.gnu.err" >&2
      fail "$name: GNU as refuses $s"
    }
    "$work/bin/as" --64 -o "$s.qelasm.o" "$s" 2>"$s.qelasm.err" || {
      head -n 20 "$s.qelasm.err" >&2
      fail "$name: qelasm refuses $s, which GNU as takes"
    }
    pairs+=("$s.gnu.o" "$s.qelasm.o")
    n=$((n + 1))
  done < <(find "$dir" -name '*.s' -newer "$dir/.qelasm-stamp" -print0)
  [ "$n" -gt 0 ] || fail "$name: the build left no .s files to compare"
  python3 "$root/scripts/compare-objects.py" "${pairs[@]}" || fail "$name: qelasm's objects differ from GNU as's (listed above)"
  echo "check-codebase: $name: $n objects equal GNU as's"
}

mkdir "$work/src"
zlib=$(fetch zlib)
sqlite=$(fetch sqlite3)

for opt in -O0 -O2 -O3 "-O2 -g"; do
  dir="$work/zlib${opt// /}"
  cp -r "$zlib" "$dir"
  touch "$dir/.qelasm-stamp"
  (
    cd "$dir"
    step "$dir/configure.log" "zlib $opt: configure" env CC="$cc" CFLAGS="$opt -save-temps=obj" ./configure
    step "$dir/make.log" "zlib $opt: make through qelasm" make -j8
    step "$dir/test.log" "zlib $opt: make test" make test
    for kind in "zlib test OK" "zlib shared test OK" "zlib 64-bit test OK"; do
      grep -qF "*** $kind ***" "$dir/test.log" || fail "zlib $opt: make test did not print '*** $kind ***'"
    done
  )
  echo "check-codebase: zlib $opt: built through qelasm, make test passed"
  compare_objects "$dir" "zlib $opt"
done

dir="$work/sqlite3"
cp -r "$sqlite" "$dir"
touch "$dir/.qelasm-stamp"
(
  cd "$dir"
  step "$dir/configure.log" "sqlite3: configure" ./configure CC="$cc" CFLAGS="-O2 -save-temps=obj"
  step "$dir/make.log" "sqlite3: make through qelasm" make -j8 BCC="$cc -O2" sqlite3 fuzzcheck sessionfuzz
  step "$dir/fuzzcheck.log" "sqlite3: fuzzcheck test/fuzzdata*.db" ./fuzzcheck test/fuzzdata*.db
  grep -q '^fuzzcheck: 0 errors out of' "$dir/fuzzcheck.log" || fail "sqlite3: fuzzcheck did not report 0 errors"
  step "$dir/sessionfuzz.log" "sqlite3: sessionfuzz" ./sessionfuzz run test/sessionfuzz-data1.db
  grep -q ' 0 crashes' "$dir/sessionfuzz.log" || fail "sqlite3: sessionfuzz did not report 0 crashes"
  [ "$(echo 'select sum(value) from generate_series(1,100);' | ./sqlite3)" = 5050 ] || fail "sqlite3: the shell's answer is wrong"
)
echo "check-codebase: sqlite3: built through qelasm, $(grep "^fuzzcheck:" "$dir/fuzzcheck.log")"
compare_objects "$dir" "sqlite3"
echo "check-codebase: OK"
