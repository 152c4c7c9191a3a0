#!/usr/bin/env bash
# Builds and installs the project into a temporary prefix, then checks the
# installed package as a user outside the repository meets it: the files in
# place, the shared library's SONAME and exported symbols, the shipped
# table and database read by the installed tools, the man pages (no warning
# from man, the examples of section 3 built and run), the consumer examples
# (a reader lookup and the encoder) built with CMake (C99 against the shared
# library, C++ against the static one, and a C-only project against the
# static one), the reader example built by hand through pkg-config, the
# Python module's tests against the installed tree, and the module installed
# for /usr and /usr/local under a fresh root, where that root's Python reads it.
# Exits non-zero on any failure.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qel64-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
python=${QEL64_PYTHON:-/usr/bin/python3}
fail() { echo "check-install: $*" >&2; exit 1; }

echo "== configure, build and install into $work/prefix"
cmake -S "$src_dir" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQEL64_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$work/prefix" -DCMAKE_INSTALL_LIBDIR=lib >"$work/configure.log" \
      || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$(nproc)"
cmake --install "$work/build" >"$work/install.log"

prefix="$work/prefix"
lib="$prefix/lib"
# A prefix that Python does not read: the module goes where python3 would
# keep it for that prefix (its posix_prefix scheme), read through PYTHONPATH.
python_dir=lib/python$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')/site-packages
for f in bin/qelasm_compiler bin/qelasm_dbtool bin/qelasm include/qel64/qel64_intel64_dbreader.h \
         include/qel64/qel64_types.h include/qel64/qel64_export.h include/qel64/qel64_intel64_encoder.h \
         include/qel64/qel64_intel64_assembler.h share/man/man1/qelasm_compiler.1 share/man/man1/qelasm.1 \
         share/man/man1/qelasm_dbtool.1 share/man/man3/qel64_intel64_dbreader.3 \
         share/man/man3/qel64_intel64_encoder.3 share/man/man3/qel64_intel64_assembler.3 \
         share/qel64/intel64.csv share/qel64/intel64.bin \
         share/doc/qel64/LICENSE lib/libintel64asm.a lib/libintel64asm.so lib/libintel64asm.so.1 \
         lib/pkgconfig/qel64.pc lib/cmake/qel64/qel64Config.cmake lib/cmake/qel64/qel64ConfigVersion.cmake \
         "$python_dir/qel64/__init__.py"; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
cmp -s "$src_dir/LICENSE" "$prefix/share/doc/qel64/LICENSE" || fail "installed LICENSE differs"
# No private header is installed.
for f in "$prefix"/include/qel64/*.h; do
    case $(basename "$f") in
        qel64_export.h | qel64_types.h | qel64_intel64_dbfile.h | qel64_intel64_dbcommon.h | \
        qel64_intel64_dbreader.h | qel64_intel64_encoder.h | qel64_intel64_assembler.h) ;;
        *) fail "private header installed: $(basename "$f")" ;;
    esac
done

echo "== shared library: SONAME and exported symbols"
soname=$(readelf -d "$lib/libintel64asm.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libintel64asm.so.1 ] || fail "SONAME is '$soname', not libintel64asm.so.1"
# Exactly the functions the installed headers declare with QEL64_API.
nm -D --defined-only "$lib/libintel64asm.so.1" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | sort >"$work/exported"
grep -hv "^[[:space:]]*#" "$prefix"/include/qel64/*.h | tr '\n' ' ' | grep -o 'QEL64_API[^(;]*(' |
    sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' | sort >"$work/declared"
[ -s "$work/declared" ] || fail "no QEL64_API function found in the installed headers"
if ! diff "$work/declared" "$work/exported" >"$work/symbols.diff"; then
    cat "$work/symbols.diff" >&2
    fail "exported symbols (>) differ from the QEL64_API declarations (<)"
fi
echo "$(wc -l <"$work/exported") functions exported, all declared QEL64_API"

echo "== the man pages"
pages=0
for page in "$prefix"/share/man/man[13]/*.[13]; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$warnings" >&2; fail "man warns on ${page#"$prefix/"}"; }
    pages=$((pages + 1))
done
echo "$pages man pages, no warning"

echo "== the installed table and database"
"$prefix/bin/qelasm_compiler" "$prefix/share/qel64/intel64.csv" "$work/again.bin" >/dev/null
cmp "$prefix/share/qel64/intel64.bin" "$work/again.bin" || fail "installed database is not the installed table compiled"
"$prefix/bin/qelasm_dbtool" verify "$prefix/share/qel64/intel64.bin"
# The installed tool reaches the installed table and database: the table has
# no trap, its database read from standard input is the one compiled again,
# and syscall is 0f 05.
[ "$("$prefix/bin/qelasm_dbtool" check-table "$prefix/share/qel64/intel64.csv")" = "OK: no findings" ] \
    || fail "check-table finds traps in the installed table"
[ "$("$prefix/bin/qelasm_dbtool" diff - "$work/again.bin" <"$prefix/share/qel64/intel64.bin")" = "no differences" ] \
    || fail "diff finds differences between the installed database and its table compiled again"
"$prefix/bin/qelasm_dbtool" lookup --opcode "$prefix/share/qel64/intel64.bin" 0f 05 | grep -q ' syscall ' \
    || fail "lookup --opcode 0f 05 does not give syscall"
# The installed assembler with the database built into the library.
printf 'push r12\nret\n' | "$prefix/bin/qelasm" -o "$work/two.bin" -
[ "$(od -An -tx1 "$work/two.bin" | tr -d ' \n')" = 4154c3 ] || fail "qelasm: push r12; ret is not 41 54 c3"

cat >"$work/table.csv" <<'CSV'
# push twice, nop once
0,0,0,1,50,0,0,-1,-1,-1,0,0,PUSH,0,1,rax,-,-,-,-,-,+,5,d64,x
1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,-,-,-,-,-,-,+,10,-,x
2,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,20,d64,x
CSV
"$prefix/bin/qelasm_compiler" "$work/table.csv" "$work/table.bin" >/dev/null
"$prefix/bin/qelasm_dbtool" verify "$work/table.bin"
expected="push: 2 forms
  record 2 priority 20 opcode ff
  record 0 priority 5 opcode 50"

# run_consumer NAME EXE...: the consumer's output for push, and status 3 for
# a mnemonic that is not in the table.
run_consumer() {
    local name=$1
    shift
    local out status
    out=$("$@" "$work/table.bin" push) || fail "$name: lookup failed"
    [ "$out" = "$expected" ] || { echo "$out" >&2; fail "$name: unexpected output"; }
    set +e
    "$@" "$work/table.bin" pop >/dev/null
    status=$?
    set -e
    [ "$status" -eq 3 ] || fail "$name: absent mnemonic gave status $status, not 3"
    echo "$name: OK"
}

echo "== the consumer example, built with CMake against the installed package"
cmake -S "$src_dir/examples/consumer" -B "$work/consumer" "${generator[@]}" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer-configure.log" \
      || { cat "$work/consumer-configure.log"; exit 1; }
cmake --build "$work/consumer"
readelf -d "$work/consumer/qel64_lookup" | grep -q 'NEEDED.*\[libintel64asm.so.1\]' \
    || fail "the C consumer does not load libintel64asm.so.1"
if readelf -d "$work/consumer/qel64_lookup_static" | grep -q 'NEEDED.*libintel64asm'; then
    fail "the static consumer loads the shared library"
fi
run_consumer "C99, shared library (CMake)" "$work/consumer/qel64_lookup"
run_consumer "C++, static library (CMake)" "$work/consumer/qel64_lookup_static"

# run_encoder NAME EXE: the encoder example over the database built into the
# library and over the installed database file, through the structured and
# the text entry; GNU as gives these bytes for the same lines. A line that
# cannot be encoded is status 1 with its column on standard error.
run_encoder() {
    local name=$1 exe=$2 out err status
    local lines=("mov rax, qword ptr [rbx + rcx*8 + 16]" "push r12")
    local encoded="structured push r12: 41 54
mov rax, qword ptr [rbx + rcx*8 + 16]: 48 8b 44 cb 10
push r12: 41 54"
    out=$("$exe" "${lines[@]}") || fail "$name: encoding with the built-in database failed"
    [ "$out" = "$encoded" ] || { echo "$out" >&2; fail "$name: unexpected bytes (built-in database)"; }
    out=$("$exe" -d "$prefix/share/qel64/intel64.bin" "${lines[@]}") || fail "$name: encoding with intel64.bin failed"
    [ "$out" = "$encoded" ] || { echo "$out" >&2; fail "$name: unexpected bytes (installed intel64.bin)"; }
    set +e
    err=$("$exe" "frob rax" 2>&1 >/dev/null)
    status=$?
    set -e
    [ "$status" -eq 1 ] || fail "$name: a line that cannot be encoded gave status $status, not 1"
    case $err in "frob rax: column 1: "?*) ;; *) fail "$name: unexpected error line '$err'" ;; esac
    echo "$name: OK"
}
readelf -d "$work/consumer/qel64_encode" | grep -q 'NEEDED.*\[libintel64asm.so.1\]' \
    || fail "the C encoder example does not load libintel64asm.so.1"
run_encoder "C99 encoder, shared library (CMake)" "$work/consumer/qel64_encode"
run_encoder "C++ encoder, static library (CMake)" "$work/consumer/qel64_encode_static"

echo "== a C-only CMake project against the static library"
cmake -S "$src_dir/examples/consumer_c" -B "$work/consumer_c" "${generator[@]}" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer-c-configure.log" \
      || { cat "$work/consumer-c-configure.log"; exit 1; }
cmake --build "$work/consumer_c"
if readelf -d "$work/consumer_c/qel64_lookup_c" | grep -q 'NEEDED.*libintel64asm'; then
    fail "the C-only consumer loads the shared library"
fi
run_consumer "C99, static library (C-only CMake project)" "$work/consumer_c/qel64_lookup_c"
run_encoder "C99 encoder, static library (C-only CMake project)" "$work/consumer_c/qel64_encode_c"

echo "== the same source through pkg-config"
export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion qel64)" = "$(sed -n 's/^project(qelasm VERSION \([0-9.]*\).*/\1/p' "$src_dir/CMakeLists.txt")" ] \
    || fail "qel64.pc has the wrong version"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags qel64) "$src_dir/examples/consumer/lookup.c" \
   -o "$work/lookup-pc" $(pkg-config --libs qel64)
LD_LIBRARY_PATH="$lib" run_consumer "C99, shared library (pkg-config)" "$work/lookup-pc"
# The shipped database, reached through the package's data folder.
datadir=$(pkg-config --variable=datadir qel64)
LD_LIBRARY_PATH="$lib" "$work/lookup-pc" "$datadir/intel64.bin" ret | head -n 1 | grep -qx 'ret: [1-9][0-9]* forms' \
    || fail "no ret in \$(pkg-config --variable=datadir qel64)/intel64.bin"
# shellcheck disable=SC2046
cc -std=c99 $(pkg-config --cflags qel64) "$src_dir/examples/consumer/lookup.c" -o "$work/lookup-pc-static" \
   -L"$lib" -l:libintel64asm.a $(pkg-config --libs-only-l --static qel64 | sed 's/-lintel64asm//')
run_consumer "C99, static library (pkg-config)" "$work/lookup-pc-static"

# The EXAMPLE of each section-3 page, built through pkg-config and run in
# the folder of the installed database.
for page in "$prefix"/share/man/man3/*.3; do
    name=$(basename "$page" .3)
    sed -n '/^\.EX$/,/^\.EE$/p' "$page" | sed '1d;$d' | sed 's/\\e/\\/g' >"$work/$name.c"
    # shellcheck disable=SC2046
    cc -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags qel64) "$work/$name.c" -o "$work/$name" \
       $(pkg-config --libs qel64) || fail "the example of $name(3) does not build"
    out=$(cd "$prefix/share/qel64" && LD_LIBRARY_PATH="$lib" "$work/$name") || fail "the example of $name(3) fails"
    echo "$name(3) example: $out"
done
[ "$(LD_LIBRARY_PATH="$lib" "$work/qel64_intel64_encoder")" = "48 8b 44 cb 10" ] \
    || fail "the example of qel64_intel64_encoder(3) gives other bytes"
[ "$(LD_LIBRARY_PATH="$lib" "$work/qel64_intel64_assembler")" = "ff c9 75 fc c3 top=1000" ] \
    || fail "the example of qel64_intel64_assembler(3) gives other bytes"
LD_LIBRARY_PATH="$lib" "$work/qel64_intel64_dbreader" >/dev/null 2>&1 \
    && fail "the example of qel64_intel64_dbreader(3) finds intel64.bin outside its folder"

echo "== the Python module, installed"
export PYTHONPATH="$prefix/$python_dir"
loaded=$(env -u QEL64_LIBRARY "$python" -c 'import qel64; print(qel64.library_path())')
[ "$loaded" = "$lib/libintel64asm.so.1" ] || fail "the module loads '$loaded', not the library beside it"
env -u QEL64_LIBRARY QEL64_COMPILER="$prefix/bin/qelasm_compiler" \
    QEL64_DATABASE="$prefix/share/qel64/intel64.bin" \
    "$python" -m pytest -q -p no:cacheprovider "$src_dir/python/tests"
unset PYTHONPATH

# import_from_root ROOT MODULE_DIR: python3 imports qel64 from MODULE_DIR
# under ROOT, with the site folders python3 reads, each under ROOT, as its
# path, and loads the library installed beside it.
import_from_root() {
    local root=$1 dir=$2 out
    out=$(env -u QEL64_LIBRARY PYTHONPATH="$("$python" -c \
        'import site, sys; print(":".join(sys.argv[1] + p for p in site.getsitepackages()))' "$root")" \
        "$python" -c 'import qel64; print(qel64.__file__); print(qel64.encode("push r12").hex())')
    [ "$out" = "$root$dir/qel64/__init__.py
4154" ] || { echo "$out" >&2; fail "python3 does not import qel64 from $dir under $root"; }
    echo "python3 imports qel64 from $dir"
}
echo "== the Python module for /usr and /usr/local, each under a fresh root"
# Debian's rule: the packages of /usr in the version-independent
# lib/python3/dist-packages, those of /usr/local in lib/python3.X/dist-packages.
# The folder follows the prefix of the install, also after the build folder
# is configured again with another prefix.
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
DESTDIR="$work/root-usr" cmake --install "$work/build" --prefix /usr >/dev/null
import_from_root "$work/root-usr" /usr/lib/python3/dist-packages
cmake -S "$src_dir" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr/local >>"$work/configure.log"
DESTDIR="$work/root-local" cmake --install "$work/build" >/dev/null
import_from_root "$work/root-local" "/usr/local/lib/python$version/dist-packages"
echo "check-install: OK"
