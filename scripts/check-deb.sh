#!/usr/bin/env bash
# Builds the Debian packages (scripts/build-deb.sh) and checks them as a
# Debian user meets them:
# - lintian finds no error or warning (informational tags aside);
# - each package holds its files, and the dependencies name SONAMEs and
#   Debian's packages;
# - dpkg installs all four into an empty root, judging their dependencies
#   against this system's packages (their entries copied into the root's
#   dpkg status) and running their maintainer scripts in the root;
# - from that root: a C-only CMake project links the static library and a
#   C99 program the shared one through pkg-config, both run; the three tools
#   compile, verify and use the shipped table; the man pages format without a
#   warning; python3 imports qel64 from the root's site folders and encodes.
# Exits non-zero on any failure.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qel64-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
python=${QEL64_PYTHON:-/usr/bin/python3}
fail() { echo "check-deb: $*" >&2; exit 1; }

echo "== build the packages"
mapfile -t debs < <(bash "$src_dir/scripts/build-deb.sh")
[ ${#debs[@]} -eq 4 ] || fail "expected 4 packages, got ${#debs[@]}: ${debs[*]}"
printf '%s\n' "${debs[@]##*/}"
deb() { # deb NAME: the path of package NAME
    local d
    for d in "${debs[@]}"; do
        [ "$(dpkg-deb -f "$d" Package)" = "$1" ] && { echo "$d"; return; }
    done
    fail "no package $1"
}
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

echo "== lintian"
command -v lintian >/dev/null 2>&1 || fail "lintian is not installed (scripts/install-deps.sh installs it)"
# initial-upload-closes-no-bugs: no Debian bug asks for these packages.
# maintscript-calls-ldconfig: cpack -G DEB writes the ldconfig call of
# postinst and postrm itself; the package activates libc's trigger too.
if ! lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs,maintscript-calls-ldconfig \
        "${debs[@]}" >"$work/lintian.log" 2>&1; then
    grep -v 'running with root privileges' "$work/lintian.log" >&2
    fail "lintian reports errors or warnings"
fi

echo "== contents and dependencies"
# has PACKAGE PATH...: each path is in the package.
has() {
    local package=$1 path
    shift
    dpkg-deb -c "$(deb "$package")" | awk '{print $6}' | sed 's|^\./||' >"$work/list"
    for path in "$@"; do grep -qx "$path" "$work/list" || fail "$package lacks /$path"; done
}
has libintel64asm1 "$lib/libintel64asm.so.1" "$lib/libintel64asm.so.1.0.0" usr/share/doc/libintel64asm1/copyright
has libintel64asm-dev "$lib/libintel64asm.a" "$lib/libintel64asm.so" "$lib/pkgconfig/qel64.pc" \
    "$lib/cmake/qel64/qel64Config.cmake" usr/include/qel64/qel64_intel64_encoder.h \
    usr/share/man/man3/qel64_intel64_dbreader.3.gz usr/share/man/man3/qel64_intel64_encoder.3.gz \
    usr/share/man/man3/qel64_intel64_assembler.3.gz usr/include/qel64/qel64_intel64_assembler.h
has qelasm usr/bin/qelasm usr/bin/qelasm_compiler usr/bin/qelasm_dbtool usr/share/qel64/intel64.csv \
    usr/share/qel64/intel64.bin usr/share/man/man1/qelasm.1.gz usr/share/man/man1/qelasm_compiler.1.gz \
    usr/share/man/man1/qelasm_dbtool.1.gz
has python3-qel64 usr/lib/python3/dist-packages/qel64/__init__.py
# The shared library alone in its package, the SONAME in the package's name.
if dpkg-deb -c "$(deb qelasm)" | grep -q 'libintel64asm'; then fail "qelasm holds the library"; fi
dpkg-deb -e "$(deb libintel64asm1)" "$work/control"
grep -qx 'libintel64asm 1 libintel64asm1 (>= [0-9.]*)' "$work/control/shlibs" || fail "shlibs: $(cat "$work/control/shlibs")"
version=$(field libintel64asm1 Version)
[ "$(field libintel64asm-dev Depends)" = "libintel64asm1 (= $version)" ] || fail "libintel64asm-dev: Depends $(field libintel64asm-dev Depends)"
field python3-qel64 Depends | grep -q "libintel64asm1 (>= $version)" || fail "python3-qel64 does not depend on libintel64asm1"
for package in libintel64asm1 qelasm; do
    field $package Depends | grep -q 'libc6 (>= ' || fail "$package: Depends lacks libc6: $(field $package Depends)"
done

echo "== dpkg installs them into an empty root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/bin" "$root/sbin" "$root/etc"
touch "$root/var/lib/dpkg/available"
# The packages the four depend on, as this system has them installed.
for d in "${debs[@]}"; do dpkg-deb -f "$d" Depends; done | tr ',' '\n' |
    sed -E 's/^ *([^ :(]+).*/\1/' | grep -v '^libintel64asm1$' | sort -u >"$work/needed"
while read -r package; do
    dpkg-query -s "$package" >>"$root/var/lib/dpkg/status" || fail "$package is not installed on this system"
    echo >>"$root/var/lib/dpkg/status"
    touch "$root/var/lib/dpkg/info/$(dpkg-query -W -f='${binary:Package}' "$package").list"
done <"$work/needed"
# What the maintainer scripts run, inside the root: sh and ldconfig.
sh_target=$(readlink -f /bin/sh)
for f in "$sh_target" $(ldd "$sh_target" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$f")"
    cp "$f" "$root$f"
done
ln -sf "$sh_target" "$root/bin/sh"
cp /sbin/ldconfig "$root/sbin/ldconfig"
# The development files alone first (qelasm is only recommended): a
# program still finds the CMake package.
dpkg --root="$root" --log=/dev/null -i "$(deb libintel64asm1)" "$(deb libintel64asm-dev)" >"$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log" >&2; fail "dpkg -i libintel64asm1 libintel64asm-dev failed"; }
cmake -S "$src_dir/examples/consumer_c" -B "$work/consumer-dev" "${generator[@]}" -DCMAKE_PREFIX_PATH="$root/usr" \
      >"$work/consumer-dev.log" 2>&1 || { cat "$work/consumer-dev.log" >&2; fail "find_package(qel64) fails without qelasm"; }
dpkg --root="$root" --log=/dev/null -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
for package in libintel64asm1 libintel64asm-dev qelasm python3-qel64; do
    [ "$(dpkg-query --root="$root" -W -f='${Status}' "$package")" = "install ok installed" ] \
        || fail "$package is not installed in the root"
done
# The library's postinst ran ldconfig in the root.
grep -q libintel64asm.so.1 "$root/etc/ld.so.cache" || fail "the root's loader cache has no libintel64asm.so.1"

echo "== the installed tools, table and man pages"
"$root/usr/bin/qelasm_compiler" -q "$root/usr/share/qel64/intel64.csv" "$work/again.bin"
cmp "$root/usr/share/qel64/intel64.bin" "$work/again.bin" || fail "the installed database is not its table compiled"
"$root/usr/bin/qelasm_dbtool" verify "$root/usr/share/qel64/intel64.bin"
printf 'push r12\nret\n' | "$root/usr/bin/qelasm" -o "$work/two.bin" -
[ "$(od -An -tx1 "$work/two.bin" | tr -d ' \n')" = 4154c3 ] || fail "qelasm: push r12; ret is not 41 54 c3"
pages=0
for page in "$root"/usr/share/man/man[13]/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$warnings" >&2; fail "man warns on ${page#"$root"}"; }
    pages=$((pages + 1))
done
echo "$pages man pages, no warning"

echo "== a C-only CMake project and pkg-config against the root"
export LD_LIBRARY_PATH="$root/$lib"
cmake -S "$src_dir/examples/consumer_c" -B "$work/consumer" "${generator[@]}" -DCMAKE_PREFIX_PATH="$root/usr" \
      >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "configuring the C consumer failed"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "building the C consumer failed"; }
out=$("$work/consumer/qel64_lookup_c" "$root/usr/share/qel64/intel64.bin" ret | head -n 1)
[[ $out =~ ^ret:\ [1-9][0-9]*\ forms$ ]] || fail "C consumer (static): '$out'"
[ "$("$work/consumer/qel64_encode_c" 'push r12')" = "structured push r12: 41 54
push r12: 41 54" ] || fail "C encoder (static) gives other bytes"
export PKG_CONFIG_PATH="$root/$lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Werror $(pkg-config --cflags qel64) "$src_dir/examples/consumer/lookup.c" \
   -o "$work/lookup-pc" $(pkg-config --libs qel64)
readelf -d "$work/lookup-pc" | grep -q 'NEEDED.*\[libintel64asm.so.1\]' || fail "the pkg-config build does not load libintel64asm.so.1"
out=$("$work/lookup-pc" "$(pkg-config --variable=datadir qel64)/intel64.bin" ret | head -n 1)
[[ $out =~ ^ret:\ [1-9][0-9]*\ forms$ ]] || fail "C consumer (shared, pkg-config): '$out'"

echo "== python3 -c 'import qel64' from the root's site folders"
pythonpath=$("$python" -c 'import site, sys; print(":".join(sys.argv[1] + p for p in site.getsitepackages()))' "$root")
out=$(PYTHONPATH="$pythonpath" "$python" -c 'import qel64; print(qel64.__file__); print(qel64.encode("push r12").hex())')
[ "$out" = "$root/usr/lib/python3/dist-packages/qel64/__init__.py
4154" ] || fail "python3: '$out'"
echo "check-deb: OK"
