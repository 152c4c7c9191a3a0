#!/usr/bin/env bash
# Assembles GCC's .s files of a real C code base into ELF64 objects with
# qelasm (started as `as`, the way GCC runs it), GNU as and llvm-mc in one
# run, one process per file as GCC runs them: zlib's 15 .c files and the
# 110 separate sources of sqlite3 (the tsrc/ folder its amalgamation is made
# from), each compiled by `gcc -S -masm=intel -O2`. Then one large file:
# sqlite3's amalgamation (sqlite3.c) at -O0 and at -O2.
#
# Prints, for the set: the median over RUNS interleaved rounds of the wall
# time of all files one after the other (each tool through the same xargs
# loop), the same on the files llvm-mc takes (`llvm-mc -triple=x86_64
# -filetype=obj`; how many it refuses), the per-file peak resident memory
# (/usr/bin/time) and the files where qelasm's is not below GNU as's; for
# the large files the median wall time and the peak memory of each. Every
# qelasm object is compared with GNU as's (scripts/compare-objects.py).
#
#   bench/objects.sh [RUNS]          default 7
#   QEL64_BENCH_KEEP=DIR             keep the sources, .s files and objects in DIR
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-7}
. bench/common.sh
build_bench
root=$PWD
fail() {
    echo "bench/objects.sh: $*" >&2
    exit 1
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
. scripts/debian-sources.sh
enable_deb_src

if [ -n "${QEL64_BENCH_KEEP:-}" ]; then
    WORK=$QEL64_BENCH_KEEP
    mkdir -p "$WORK"
else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel64obj.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK/bin" "$WORK/src" "$WORK/s" "$WORK/o"
ln -sf "$root/$BIN/qelasm" "$WORK/bin/as"
QELASM=$WORK/bin/as

if [ ! -d "$WORK/src/sqlite3/tsrc" ]; then
    if ! ls -d "$WORK"/src/zlib-*/ >/dev/null 2>&1; then
        $sudo apt-get update -qq || fail "apt-get update failed"
        (cd "$WORK/src" && apt-get source -qq zlib sqlite3 >/dev/null 2>&1) || fail "apt-get source zlib sqlite3 failed"
    fi
    mv "$(find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)" "$WORK/src/sqlite3"
    (cd "$WORK/src/sqlite3" && ./configure >/dev/null 2>&1 && make -j8 sqlite3.c >/dev/null 2>&1) ||
        fail "sqlite3's amalgamation could not be made (configure; make sqlite3.c; needs tclsh)"
fi
ZLIB=$(find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name 'zlib-*' | head -n 1)
SQLITE=$WORK/src/sqlite3

# The set: every file that compiles on its own (fts1/fts2 are retired
# extensions, geopoly is included by rtree, rtree and tclsqlite need
# options or Tcl's headers).
for c in "$ZLIB"/*.c; do
    gcc -masm=intel -O2 -w -DHAVE_UNISTD_H -S -o "$WORK/s/zlib-$(basename "$c" .c).s" "$c"
done
for c in "$SQLITE"/tsrc/*.c; do
    gcc -masm=intel -O2 -w -I"$SQLITE/tsrc" -S -o "$WORK/s/sqlite-$(basename "$c" .c).s" "$c" 2>/dev/null ||
        rm -f "$WORK/s/sqlite-$(basename "$c" .c).s"
done
gcc -masm=intel -O0 -S -o "$WORK/sqlite3-O0.s" "$SQLITE/sqlite3.c"
gcc -masm=intel -O2 -S -o "$WORK/sqlite3-O2.s" "$SQLITE/sqlite3.c"

cd "$WORK/s"
FILES=(*.s)
# One argument line per file for xargs -L 1: "-o OBJECT SOURCE".
: > "$WORK/all.args"
: > "$WORK/llvm.args"
REFUSED=()
for s in "${FILES[@]}"; do
    echo "-o $WORK/o/$s.o $s" >> "$WORK/all.args"
    as --64 -o "$WORK/o/$s.gnu.o" "$s"
    "$QELASM" --64 -o "$WORK/o/$s.qelasm.o" "$s" || fail "qelasm refuses $s"
    if llvm-mc -triple=x86_64 -filetype=obj -o "$WORK/o/$s.llvm.o" "$s" 2>/dev/null; then
        echo "-o $WORK/o/$s.o $s" >> "$WORK/llvm.args"
    else
        REFUSED+=("$s")
    fi
done
PAIRS=()
for s in "${FILES[@]}"; do PAIRS+=("$WORK/o/$s.gnu.o" "$WORK/o/$s.qelasm.o"); done
if python3 "$root/scripts/compare-objects.py" "${PAIRS[@]}" > "$WORK/compare.txt"; then
    SAME="all ${#FILES[@]} equal GNU as's"
else
    SAME="$(grep -c '^DIFFERENT' "$WORK/compare.txt") of ${#FILES[@]} differ from GNU as's (see compare.txt)"
fi

set_us() { # ARGS TOOL...: wall time of the whole list through xargs
    local args=$1
    shift
    time_us xargs -L 1 "$@" < "$args"
}
declare -A T
for ((r = 0; r < RUNS; r++)); do
    T[q]+="$(set_us "$WORK/all.args" "$QELASM" --64) "
    T[g]+="$(set_us "$WORK/all.args" as --64) "
    T[ql]+="$(set_us "$WORK/llvm.args" "$QELASM" --64) "
    T[gl]+="$(set_us "$WORK/llvm.args" as --64) "
    T[l]+="$(set_us "$WORK/llvm.args" llvm-mc -triple=x86_64 -filetype=obj) "
    T[t]+="$(set_us "$WORK/all.args" true) "
done
med() { tr ' ' '\n' <<< "${T[$1]}" | grep . | median; }
q=$(med q) g=$(med g) ql=$(med ql) gl=$(med gl) l=$(med l) t=$(med t)
nl=$(wc -l < "$WORK/llvm.args")
lines=$(cat "${FILES[@]}" | wc -l)
bytes=$(cat "${FILES[@]}" | wc -c)

echo "== GCC's .s files (-O2), one process per file: ${#FILES[@]} files, $lines lines, $bytes bytes; $(machine_line)"
echo "qelasm objects: $SAME"
printf '%-34s %10s %10s\n' "" "wall ms" "GNU as / x"
printf '%-34s %10s %10s\n' "qelasm (as), all files" "$(ms "$q")" "$(ratio "$g" "$q")"
printf '%-34s %10s %10s\n' "GNU as, all files" "$(ms "$g")" "1.0"
printf '%-34s %10s %10s\n' "true (the same loop, no work)" "$(ms "$t")" ""
printf '%-34s %10s %10s\n' "qelasm, the $nl llvm-mc takes" "$(ms "$ql")" "$(ratio "$gl" "$ql")"
printf '%-34s %10s %10s\n' "GNU as, the same $nl" "$(ms "$gl")" "1.0"
printf '%-34s %10s %10s\n' "llvm-mc, the same $nl" "$(ms "$l")" "$(ratio "$gl" "$l")"
echo "llvm-mc refuses ${#REFUSED[@]} of ${#FILES[@]} files"

per_process() { awk -v a="$1" -v t="$2" -v n="$3" 'BEGIN {printf "%.3f", (a - t) / n / 1000}'; }
echo "per process above the loop of true: qelasm $(per_process "$q" "$t" ${#FILES[@]}) ms, GNU as $(per_process "$g" "$t" ${#FILES[@]}) ms"

# Start-up: 125 processes on an empty file and on a file of one instruction
# through the same loop, each writing an object of its own as GCC's runs
# do, qelasm in object mode (the `as` link) and in flat mode (`qelasm -o
# OUT SRC`), GNU as, and `true`; then one process of each under callgrind
# (instructions) and perf stat (page faults), where they are installed.
mkdir -p "$WORK/startup"
: > "$WORK/startup/empty.s"
printf '.intel_syntax noprefix\n\tmov\teax, 1\n' > "$WORK/startup/one.s"
declare -A S
for kind in empty one; do
    : > "$WORK/startup/$kind.args"
    for ((i = 0; i < ${#FILES[@]}; i++)); do
        echo "-o $WORK/startup/$kind.$i.o $WORK/startup/$kind.s" >> "$WORK/startup/$kind.args"
    done
done
for ((r = 0; r < RUNS; r++)); do
    for kind in empty one; do
        S[q$kind]+="$(set_us "$WORK/startup/$kind.args" "$QELASM" --64) "
        S[f$kind]+="$(set_us "$WORK/startup/$kind.args" "$root/$BIN/qelasm") "
        S[g$kind]+="$(set_us "$WORK/startup/$kind.args" as --64) "
        S[t$kind]+="$(set_us "$WORK/startup/$kind.args" true) "
    done
done
smed() { tr ' ' '\n' <<< "${S[$1]}" | grep . | median; }
instructions() { # COMMAND...: callgrind's count for one run, or "-"
    if command -v valgrind >/dev/null 2>&1; then
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
            sed -n 's/.*refs: *\([0-9,]*\).*/\1/p' | tr -d ,
    else
        echo -
    fi
}
faults() { # COMMAND...: page faults of one run (mean of 10), or "-"
    if command -v perf >/dev/null 2>&1 && perf stat -e page-faults true >/dev/null 2>&1; then
        perf stat -x, -e page-faults -r 10 "$@" 2>&1 >/dev/null | awk -F, '/page-faults/ {print $1}'
    else
        echo -
    fi
}
echo "== start-up: ${#FILES[@]} processes through the same loop, one file each time"
printf '%-30s %9s %15s %13s %12s\n' "" "wall ms" "ms / process" "instructions" "page faults"
for kind in empty one; do
    src="$WORK/startup/$kind.s" obj="$WORK/startup/$kind.o"
    tk=$(smed t$kind)
    label="empty file"
    [ $kind = one ] && label="one instruction"
    printf '%-30s %9s %15s %13s %12s\n' "qelasm (as), $label" "$(ms "$(smed q$kind)")" \
        "$(per_process "$(smed q$kind)" "$tk" ${#FILES[@]})" "$(instructions "$QELASM" --64 -o "$obj" "$src")" \
        "$(faults "$QELASM" --64 -o "$obj" "$src")"
    printf '%-30s %9s %15s %13s %12s\n' "qelasm (flat), $label" "$(ms "$(smed f$kind)")" \
        "$(per_process "$(smed f$kind)" "$tk" ${#FILES[@]})" "$(instructions "$root/$BIN/qelasm" -o "$obj" "$src")" \
        "$(faults "$root/$BIN/qelasm" -o "$obj" "$src")"
    printf '%-30s %9s %15s %13s %12s\n' "GNU as, $label" "$(ms "$(smed g$kind)")" \
        "$(per_process "$(smed g$kind)" "$tk" ${#FILES[@]})" "$(instructions as --64 -o "$obj" "$src")" \
        "$(faults as --64 -o "$obj" "$src")"
    printf '%-30s %9s %15s %13s %12s\n' "true, $label" "$(ms "$tk")" "" "$(instructions true)" "$(faults true)"
done

# Peak memory per file; the files where qelasm's is not below GNU as's.
worse=0 qmax=0 gmax=0 qsum=0 gsum=0
for s in "${FILES[@]}"; do
    qk=$(peak_kib "$QELASM" --64 -o "$WORK/o/$s.o" "$s")
    gk=$(peak_kib as --64 -o "$WORK/o/$s.o" "$s")
    qsum=$((qsum + qk)) gsum=$((gsum + gk))
    [ "$qk" -gt "$qmax" ] && qmax=$qk
    [ "$gk" -gt "$gmax" ] && gmax=$gk
    if [ "$qk" -ge "$gk" ]; then
        worse=$((worse + 1))
        echo "  peak memory not below GNU as's: $s qelasm $qk KiB, GNU as $gk KiB"
    fi
done
echo "peak memory per file: qelasm mean $((qsum / ${#FILES[@]})) KiB, largest $qmax KiB; GNU as mean $((gsum / ${#FILES[@]})) KiB, largest $gmax KiB; qelasm not below GNU as on $worse files"

cd "$WORK"
for big in sqlite3-O0.s sqlite3-O2.s; do
    as --64 -o "o/$big.gnu.o" "$big"
    "$QELASM" --64 -o "o/$big.qelasm.o" "$big"
    if python3 "$root/scripts/compare-objects.py" "o/$big.gnu.o" "o/$big.qelasm.o" > "o/$big.compare.txt"; then
        same="equal to GNU as's"
    else
        same="DIFFERENT from GNU as's: $(sed -n 2p "o/$big.compare.txt" | sed 's/^ *//')"
    fi
    llvm_ok=yes
    llvm-mc -triple=x86_64 -filetype=obj -o "o/$big.llvm.o" "$big" 2>/dev/null || llvm_ok=no
    qt="" gt="" lt=""
    for ((r = 0; r < RUNS; r++)); do
        qt+="$(time_us "$QELASM" --64 -o "o/$big.o" "$big")"$'\n'
        gt+="$(time_us as --64 -o "o/$big.o" "$big")"$'\n'
        [ $llvm_ok = yes ] && lt+="$(time_us llvm-mc -triple=x86_64 -filetype=obj -o "o/$big.o" "$big")"$'\n'
    done
    qm=$(grep . <<< "$qt" | median) gm=$(grep . <<< "$gt" | median)
    echo "== $big: $(wc -l < "$big") lines, $(wc -c < "$big") bytes; qelasm's object $same"
    echo "qelasm $(ms "$qm") ms, $(peak_kib "$QELASM" --64 -o "o/$big.o" "$big") KiB; GNU as $(ms "$gm") ms, $(peak_kib as --64 -o "o/$big.o" "$big") KiB; GNU as / qelasm $(ratio "$gm" "$qm")x"
    if [ $llvm_ok = yes ]; then
        lm=$(grep . <<< "$lt" | median)
        echo "llvm-mc $(ms "$lm") ms, $(peak_kib llvm-mc -triple=x86_64 -filetype=obj -o "o/$big.o" "$big") KiB"
    else
        echo "llvm-mc refuses it: $(llvm-mc -triple=x86_64 -filetype=obj -o /dev/null "$big" 2>&1 | grep -m1 error)"
    fi
done
