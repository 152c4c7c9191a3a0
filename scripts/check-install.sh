#!/usr/bin/env bash
# Builds and installs the project into a temporary prefix, then builds the
# consumer example against the installed package and runs it on a database
# compiled by the installed compiler. Exits non-zero on any failure.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qel64-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

echo "== configure, build and install into $work/prefix"
cmake -S "$src_dir" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQEL64_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$work/prefix" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$(nproc)"
cmake --install "$work/build" >"$work/install.log"

prefix="$work/prefix"
for f in bin/qelasm_compiler bin/qelasm_dbtool include/qel64/qel64_intel64_dbreader.h \
         include/qel64/qel64_types.h share/man/man1/qelasm_compiler.1 share/man/man1/qelasm_dbtool.1; do
    [ -e "$prefix/$f" ] || { echo "check-install: missing $f" >&2; exit 1; }
done
ls "$prefix"/lib*/libintel64asm.a >/dev/null
ls "$prefix"/lib*/cmake/qel64/qel64Config.cmake "$prefix"/lib*/cmake/qel64/qel64ConfigVersion.cmake >/dev/null

echo "== build the consumer against the installed package"
cmake -S "$src_dir/examples/consumer" -B "$work/consumer" "${generator[@]}" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer-configure.log" || { cat "$work/consumer-configure.log"; exit 1; }
cmake --build "$work/consumer"

echo "== run it on a compiled table"
cat >"$work/table.csv" <<'CSV'
# push twice, nop once
0,0,0,1,50,0,0,-1,-1,-1,0,0,PUSH,0,1,rax,-,-,-,-,-,+,5,d64,x
1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,-,-,-,-,-,-,+,10,-,x
2,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,20,d64,x
CSV
"$prefix/bin/qelasm_compiler" "$work/table.csv" "$work/table.bin" >/dev/null
"$prefix/bin/qelasm_dbtool" verify "$work/table.bin"
out=$("$work/consumer/qel64_lookup" "$work/table.bin" push)
echo "$out"
expected="push: 2 forms
  record 2 priority 20 opcode ff
  record 0 priority 5 opcode 50"
if [ "$out" != "$expected" ]; then
    echo "check-install: unexpected consumer output" >&2
    exit 1
fi
set +e
"$work/consumer/qel64_lookup" "$work/table.bin" pop >/dev/null
status=$?
set -e
[ "$status" -eq 3 ] || { echo "check-install: absent mnemonic gave status $status, not 3" >&2; exit 1; }
echo "check-install: OK"
