#!/usr/bin/env bash
# Builds every tool and library (the default preset, tests included) and
# compiles the shipped instruction table into build/qel64_intel64db.bin,
# quietly: the build's output goes to build/run.log and is shown only when a
# step fails. Then prints what to try next; scripts/check-run.sh runs each
# command it suggests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
log=build/run.log
mkdir -p build
step() { # step COMMAND...: runs it into the log, or shows the log and stops
    "$@" >>"$log" 2>&1 || { cat "$log" >&2; echo "run.sh: failed: $*" >&2; exit 1; }
}
: >"$log"
step cmake --preset default
step cmake --build --preset default
step build/qelasm_compiler -q tables/intel64.csv build/qel64_intel64db.bin

example='push r12\nmov rax, qword ptr [rbx + rcx*8 + 16]\n'
cat <<TEXT
Built into build/: the assembler qelasm, the database compiler qelasm_compiler,
the database tool qelasm_dbtool, the library libintel64asm (.a and .so.1), and
build/qel64_intel64db.bin, the shipped table tables/intel64.csv compiled.

Try the three commands:
  \$ printf '$example' | build/qelasm -l - -o build/two.bin -
  \$ build/qelasm_compiler -q tables/intel64.csv build/again.bin && cmp build/again.bin build/qel64_intel64db.bin
  \$ build/qelasm_dbtool lookup build/qel64_intel64db.bin ret

The first assembles these two lines and lists their bytes:
TEXT
printf '%b' "$example" | build/qelasm -l - -o build/two.bin - | sed 's/^/  /'
cat <<'TEXT'

Next: README.md, man man/qelasm.1 (and qelasm_compiler.1, qelasm_dbtool.1),
and bash scripts/test.sh to build and pass every test.
TEXT
