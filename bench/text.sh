#!/usr/bin/env bash
# Assembles one large file of real code with qelasm, GNU as and llvm-mc in
# the same run: the .text of binaries on the machine (objdump -d -w -M
# intel), converted by qel64_objdump2asm (relative branches, VEX/EVEX and
# undecodable bytes left out), cut to LINES lines, then rid of the lines
# any of the three refuses, so that all three assemble the same text.
# Prints the median wall time and the median CPU time (user + system) of
# RUNS interleaved runs of each, the peak resident memory of each, and
# whether qelasm's flat binary equals the .text of GNU as's object.
#
#   bench/text.sh [RUNS [LINES]]     defaults 5 and 1200000
#   QEL64_BENCH_KEEP=DIR             keep the corpus and outputs in DIR
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
LINES=${2:-1200000}
. bench/common.sh
build_bench
QELASM=$BIN/qelasm
CONVERT=$BIN/realcode/qel64_objdump2asm

if [ -n "${QEL64_BENCH_KEEP:-}" ]; then
    WORK=$QEL64_BENCH_KEEP
    mkdir -p "$WORK"
else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel64text.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi

# Large, ordinary binaries, in this order, until LINES lines are reached.
BINARIES=(/lib/x86_64-linux-gnu/libc.so.6 /usr/lib/x86_64-linux-gnu/libstdc++.so.6
          /usr/lib/x86_64-linux-gnu/libbfd-*.so "$(readlink -f /usr/bin/as)" /usr/bin/ld.bfd
          /bin/ls /usr/bin/cmake /usr/lib/gcc/x86_64-linux-gnu/*/cc1)
SRC=$WORK/corpus.s
BODY=$WORK/body.s
: > "$BODY"
USED=()
for B in "${BINARIES[@]}"; do
    [ -f "$B" ] || continue
    [ "$(wc -l < "$BODY")" -lt "$LINES" ] || break
    objdump -d -w -M intel -j .text "$B" | "$CONVERT" 2>/dev/null | tail -n +2 >> "$BODY"
    USED+=("$B")
done
head -n "$LINES" "$BODY" > "$WORK/cut.s"
mv "$WORK/cut.s" "$BODY"

have_qelasm() { [ -x "$QELASM" ]; }
# The command line of assembler $1 on the corpus, into the array CMD.
set_cmd() {
    case $1 in
    qelasm) CMD=("$QELASM" -o "$WORK/qelasm.bin" "$SRC") ;;
    as) CMD=(as --64 -o "$WORK/as.o" "$SRC") ;;
    llvm-mc) CMD=(llvm-mc -triple=x86_64 -filetype=obj -o "$WORK/mc.o" "$SRC") ;;
    esac
}
ASSEMBLERS=(as llvm-mc)
have_qelasm && ASSEMBLERS=(qelasm "${ASSEMBLERS[@]}")

# The line numbers an assembler reports as errors ("FILE:LINE:..."), one per
# line; the corpus line k is line k+1 of the file (after the syntax line).
error_lines() { set_cmd "$1"; "${CMD[@]}" 2>&1 >/dev/null | grep -oE "^[^:]*corpus\.s:[0-9]+:" | sed -E 's/.*:([0-9]+):$/\1/' | sort -un; }
DROPPED=0
for PASS in 1 2 3; do
    { echo ".intel_syntax noprefix"; cat "$BODY"; } > "$SRC"
    : > "$WORK/bad"
    for A in "${ASSEMBLERS[@]}"; do
        error_lines "$A" >> "$WORK/bad" || true
    done
    [ -s "$WORK/bad" ] || break
    DROPPED=$((DROPPED + $(sort -un "$WORK/bad" | wc -l)))
    awk 'NR == FNR { bad[$1 - 1] = 1; next } !(FNR in bad)' <(sort -un "$WORK/bad") "$BODY" > "$WORK/kept.s"
    mv "$WORK/kept.s" "$BODY"
done
{ echo ".intel_syntax noprefix"; cat "$BODY"; } > "$SRC"

machine_line
echo "qelasm: $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(as --version | head -1), $(llvm-mc --version | grep -m1 -i 'llvm version' | sed 's/^ *//')"
echo "corpus: $(($(wc -l < "$SRC") - 1)) lines, $(awk -v b="$(stat -c %s "$SRC")" 'BEGIN {printf "%.1f", b/1048576}') MiB," \
     "from ${USED[*]}; $DROPPED lines refused by an assembler and left out"
have_qelasm || echo "qelasm not built: only GNU as and llvm-mc are measured"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

cat "$SRC" > /dev/null
declare -A TIME CPU PEAK
for A in "${ASSEMBLERS[@]}"; do
    set_cmd "$A"
    "${CMD[@]}" # warm-up; also fails the script if an assembler refuses the corpus
    : > "$WORK/t.$A"
    : > "$WORK/c.$A"
done
for ((r = 0; r < RUNS; r++)); do
    for A in "${ASSEMBLERS[@]}"; do
        set_cmd "$A"
        time_us "${CMD[@]}" >> "$WORK/t.$A"
        cpu_us "${CMD[@]}" >> "$WORK/c.$A"
    done
done
for A in "${ASSEMBLERS[@]}"; do
    set_cmd "$A"
    TIME[$A]=$(median < "$WORK/t.$A")
    CPU[$A]=$(median < "$WORK/c.$A")
    PEAK[$A]=$(peak_kib "${CMD[@]}")
done

printf '\n%-10s %12s %12s %14s\n' assembler "median ms" "CPU ms" "peak MiB"
for A in "${ASSEMBLERS[@]}"; do
    printf '%-10s %12s %12s %14s\n' "$A" "$(ms "${TIME[$A]}")" "$(ms "${CPU[$A]}")" \
           "$(awk -v k="${PEAK[$A]}" 'BEGIN {printf "%.1f", k/1024}')"
done
if have_qelasm; then
    echo "GNU as / qelasm: $(ratio "${TIME[as]}" "${TIME[qelasm]}")x wall, $(ratio "${CPU[as]}" "${CPU[qelasm]}")x CPU" \
         "(target at least 10x); llvm-mc / qelasm: $(ratio "${TIME[llvm-mc]}" "${TIME[qelasm]}")x wall," \
         "$(ratio "${CPU[llvm-mc]}" "${CPU[qelasm]}")x CPU"
    echo "per line: qelasm $(awk -v u="${TIME[qelasm]}" -v n="$(wc -l < "$BODY")" 'BEGIN {printf "%.0f", u*1000/n}') ns"
    objcopy -O binary -j .text "$WORK/as.o" "$WORK/as.bin"
    if cmp -s "$WORK/qelasm.bin" "$WORK/as.bin"; then
        echo "qelasm's output equals the .text of GNU as's object ($(stat -c %s "$WORK/as.bin") bytes)"
    else
        echo "qelasm's output DIFFERS from GNU as's .text: $(cmp "$WORK/qelasm.bin" "$WORK/as.bin" 2>&1 | head -1)"
    fi
fi
