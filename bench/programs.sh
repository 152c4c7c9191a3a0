#!/usr/bin/env bash
# Whole programs in qelasm's language, assembled by qelasm and GNU as
# (as --64) in the same run, from the same text (bench/gen_program.py):
#   distinct   LINES lines, every one a distinct instruction (the statement
#              cache finds nothing)
#   branches   200k labels and 500k jmp/jcc at each SCALE (labels and
#              branches times SCALE), forward and backward at mixed
#              distances, with alignment
# Prints the median wall time of RUNS interleaved runs of each, the ratio,
# the layout passes qelasm took (bench_program, the same library in
# process), and whether qelasm's flat binary equals the .text of GNU as's
# object; then the distinct program in process with the statement cache and
# without it (RUNS interleaved runs each, medians).
#
#   bench/programs.sh [RUNS [LINES [SCALES]]]   defaults 3, 1000000, "0.25 0.5 1 2"
#   QEL64_BENCH_KEEP=DIR                        keep the sources and outputs in DIR
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
LINES=${2:-1000000}
SCALES=${3:-0.25 0.5 1 2}
. bench/common.sh
build_bench
QELASM=$BIN/qelasm
DRIVER=$BIN/bench/bench_program

if [ -n "${QEL64_BENCH_KEEP:-}" ]; then
    WORK=$QEL64_BENCH_KEEP
    mkdir -p "$WORK"
else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel64programs.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi

machine_line
echo "qelasm: $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(as --version | head -1)"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-16s %9s %9s %11s %11s %8s %7s  %s\n' program lines labels "qelasm ms" "as ms" "as/qel" passes bytes

# One program: $1 its name, $2 the source.
measure() {
    local name=$1 src=$2 r
    : > "$WORK/t.qelasm"
    : > "$WORK/t.as"
    "$QELASM" -o "$WORK/qelasm.bin" "$src" # warm-up; fails the script if qelasm refuses the source
    as --64 -o "$WORK/as.o" "$src"
    for ((r = 0; r < RUNS; r++)); do
        time_us "$QELASM" -o "$WORK/qelasm.bin" "$src" >> "$WORK/t.qelasm"
        time_us as --64 -o "$WORK/as.o" "$src" >> "$WORK/t.as"
    done
    local t_q t_as passes same
    t_q=$(median < "$WORK/t.qelasm")
    t_as=$(median < "$WORK/t.as")
    passes=$("$DRIVER" "$src" 1 | sed -E 's/.*passes ([0-9]+).*/\1/')
    objcopy -O binary -j .text "$WORK/as.o" "$WORK/as.bin"
    if cmp -s "$WORK/qelasm.bin" "$WORK/as.bin"; then
        same="equal to GNU as's .text ($(stat -c %s "$WORK/as.bin") bytes)"
    else
        same="DIFFERS from GNU as's .text: $(cmp "$WORK/qelasm.bin" "$WORK/as.bin" 2>&1 | head -1)"
    fi
    printf '%-16s %9s %9s %11s %11s %7sx %7s  %s\n' "$name" "$(($(wc -l < "$src") - 2))" \
           "$(grep -c '^\.L' "$src" || true)" "$(ms "$t_q")" "$(ms "$t_as")" "$(ratio "$t_as" "$t_q")" \
           "$passes" "$same"
}

# The statement cache against the same assembly without it, on the program
# where it finds nothing: in process (bench_program), interleaved.
cache_row() {
    local src=$1 r
    : > "$WORK/t.cache"
    : > "$WORK/t.nocache"
    for ((r = 0; r < RUNS; r++)); do
        "$DRIVER" "$src" 1 | sed -E 's/^ms ([0-9.]+).*/\1/' >> "$WORK/t.cache"
        "$DRIVER" --no-cache "$src" 1 | sed -E 's/^ms ([0-9.]+).*/\1/' >> "$WORK/t.nocache"
    done
    local t_c t_n
    t_c=$(sort -g "$WORK/t.cache" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    t_n=$(sort -g "$WORK/t.nocache" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    echo "statement cache on distinct lines, in process: $t_c ms with it, $t_n ms without" \
         "(with / without $(awk -v c="$t_c" -v n="$t_n" 'BEGIN {printf "%.3f", c / n}'); target at most 1)"
}

python3 bench/gen_program.py distinct "$LINES" > "$WORK/distinct.s"
measure distinct "$WORK/distinct.s"
for S in $SCALES; do
    python3 bench/gen_program.py branches "$S" > "$WORK/branches.$S.s"
    measure "branches x$S" "$WORK/branches.$S.s"
done
echo "targets: at least 5x GNU as for distinct and for branches x1"
cache_row "$WORK/distinct.s"
