#!/usr/bin/env bash
# Builds the bench preset, generates tables of 10 thousand, 100 thousand and
# 1 million forms, and times qelasm_compiler (listing to /dev/null) against
# `wc -l` and `cat` on the same file, interleaved in one run; then measures
# the peak memory of 1M compiles of four table shapes, times qelasm_dbtool
# verify / dump / --json / --csv of the 1M database, runs the Google
# Benchmark programs, bench/text.sh (qelasm, GNU as and llvm-mc on real
# code) and bench/objects.sh (the three writing ELF64 objects from GCC's .s
# files of zlib and sqlite3).
#
#   bench/run.sh [RUNS]        RUNS timed runs of each command (default 7)
#   QEL64_BENCH_GBENCH=0       skip the Google Benchmark programs
#   QEL64_BENCH_FILTER=REGEX   pass --benchmark_filter to them
#   QEL64_BENCH_TEXT=0         skip the assemblers on real code (bench/text.sh)
#   QEL64_BENCH_OBJECTS=0      skip the assemblers on GCC's output (bench/objects.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-7}
. bench/common.sh
build_bench
COMPILER=$BIN/qelasm_compiler
GEN=$BIN/bench/qel64_gen_table

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel64bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

machine_line
DIRTY=$(git diff --quiet HEAD -- src tools 2>/dev/null || echo " with uncommitted changes in src/tools")
echo "compiler: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$DIRTY, runs per command: $RUNS"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A COMPILE WC CAT
printf '\n%-9s %10s %10s %10s %12s %10s %10s\n' forms "size MiB" "wc -l ms" "cat ms" "compile ms" "compile/wc" "compile/cat"
for N in 10000 100000 1000000; do
    SRC=$WORK/t$N.csv
    "$GEN" "$N" > "$SRC"
    cat "$SRC" > /dev/null                       # into the page cache
    "$COMPILER" "$SRC" "$WORK/t$N.bin" > /dev/null  # one warm-up run
    : > "$WORK/wc" ; : > "$WORK/cat" ; : > "$WORK/cc"
    for ((r = 0; r < RUNS; r++)); do
        time_us wc -l "$SRC" >> "$WORK/wc"
        time_us cat "$SRC" >> "$WORK/cat"
        time_us "$COMPILER" "$SRC" "$WORK/t$N.bin" >> "$WORK/cc"
    done
    WC[$N]=$(median < "$WORK/wc")
    CAT[$N]=$(median < "$WORK/cat")
    COMPILE[$N]=$(median < "$WORK/cc")
    printf '%-9s %10s %10s %10s %12s %9sx %9sx\n' "$N" "$(awk -v b="$(stat -c %s "$SRC")" 'BEGIN {printf "%.1f", b/1048576}')" \
        "$(ms "${WC[$N]}")" "$(ms "${CAT[$N]}")" "$(ms "${COMPILE[$N]}")" "$(ratio "${COMPILE[$N]}" "${WC[$N]}")" \
        "$(ratio "${COMPILE[$N]}" "${CAT[$N]}")"
done
echo "compile 1M / 100k: $(ratio "${COMPILE[1000000]}" "${COMPILE[100000]}")x;" \
     "100k / 10k: $(ratio "${COMPILE[100000]}" "${COMPILE[10000]}")x"
echo "compile 1M / wc -l 1M: $(ratio "${COMPILE[1000000]}" "${WC[1000000]}")x (target at most 14x)"

# Peak resident memory of a compile of 1M forms in three shapes (the table
# above; one mnemonic; a mnemonic per form; 300 000 mnemonics), in KiB,
# against 1.2 x database size + 16 MiB.
printf '\n%-28s %10s %12s %12s %8s\n' "table of 1M forms" "peak MiB" "database MiB" "target MiB" ""
for SHAPE in "3000 mnemonics:3000" "one mnemonic:1" "one mnemonic a form:1000000" "300 000 mnemonics:300000"; do
    NAME=${SHAPE%%:*}
    M=${SHAPE##*:}
    SRC=$WORK/shape.csv
    if [ "$M" = 3000 ]; then SRC=$WORK/t1000000.csv; else "$GEN" 1000000 "$M" > "$SRC"; fi
    PEAK=$(peak_kib "$COMPILER" "$SRC" "$WORK/shape.bin")
    DB=$(stat -c %s "$WORK/shape.bin")
    awk -v n="$NAME" -v p="$PEAK" -v d="$DB" 'BEGIN {
        t = 1.2 * d + 16 * 1048576
        printf "%-28s %10.1f %12.1f %12.1f %8s\n", n, p / 1024, d / 1048576, t / 1048576, (p * 1024 <= t) ? "met" : "MISSED" }'
done

# qelasm_dbtool dump, --json and --csv of the 1M database: the whole
# process (open, full check, formatting), output to /dev/null.
DBTOOL=$BIN/qelasm_dbtool
printf '\n%-22s %10s %14s\n' "dbtool, 1M records" "ms" "records/s"
for ARGS in "verify" "dump" "dump --json" "dump --csv"; do
    : > "$WORK/dt"
    for ((r = 0; r < RUNS; r++)); do
        # shellcheck disable=SC2086
        time_us "$DBTOOL" $ARGS "$WORK/t1000000.bin" >> "$WORK/dt"
    done
    T=$(median < "$WORK/dt")
    awk -v a="$ARGS" -v t="$T" 'BEGIN {printf "%-22s %10.1f %13.2fM\n", a, t / 1000, 1000000 / t}'
done

if [ "${QEL64_BENCH_GBENCH:-1}" != 0 ]; then
    for B in bench_compiler bench_reader bench_encoders; do
        [ -x "$BIN/bench/$B" ] || continue
        echo
        echo "== $B"
        ARGS=(--benchmark_repetitions=5)
        # the encoders side by side: many short runs in random order, so that
        # a slow spell of the shared machine falls on all three alike
        if [ "$B" = bench_encoders ]; then
            ARGS=(--benchmark_repetitions=30 --benchmark_min_time=0.05 --benchmark_enable_random_interleaving=true)
        fi
        "$BIN/bench/$B" "${ARGS[@]}" --benchmark_report_aggregates_only=true \
            --benchmark_filter="${QEL64_BENCH_FILTER:-.}" 2>&1 | grep -v -E '_(mean|stddev|cv) '
    done
fi

if [ "${QEL64_BENCH_TEXT:-1}" != 0 ]; then
    echo
    echo "== assemblers on real code (bench/text.sh)"
    bash bench/text.sh
fi

if [ "${QEL64_BENCH_OBJECTS:-1}" != 0 ]; then
    echo
    echo "== assemblers on GCC's .s files, ELF64 objects (bench/objects.sh)"
    bash bench/objects.sh "$RUNS"
fi
