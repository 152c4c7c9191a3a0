#!/usr/bin/env bash
# A large C++ translation unit (bench/cxx_unit.cpp: the standard library's
# regex, containers, algorithms, streams and variant instantiated, with
# exceptions and virtual calls) compiled by g++ -masm=intel at -O2 and at
# -O2 -g (the second mostly debug data: .uleb128, .byte, .long and .loc),
# then assembled by qelasm (as `as`, the way GCC runs it) and GNU as in the
# same run: the median wall time of RUNS interleaved runs, the peak
# resident memory of each, and whether qelasm's object equals GNU as's as a
# linker sees it (scripts/compare-objects.py) with the same decoded line
# table (objdump --dwarf=decodedline).
#
#   bench/cxx.sh [RUNS]          default 7
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
RUNS=${1:-7}
. bench/common.sh
build_bench
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel64cxx.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/bin"
ln -s "$root/$BIN/qelasm" "$WORK/bin/as"
QELASM=$WORK/bin/as

machine_line
echo "qelasm: $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(as --version | head -1), $(g++ --version | head -1)"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for flags in "-O2" "-O2 -g"; do
    s="$WORK/unit${flags// /}.s"
    g++ -std=c++17 $flags -masm=intel -S -o "$s" bench/cxx_unit.cpp
    as --64 -o "$WORK/gnu.o" "$s"
    "$QELASM" --64 -o "$WORK/qel.o" "$s"
    same="equal to GNU as's"
    python3 scripts/compare-objects.py "$WORK/gnu.o" "$WORK/qel.o" > "$WORK/compare.txt" ||
        same="DIFFERENT from GNU as's: $(sed -n 2p "$WORK/compare.txt" | sed 's/^ *//')"
    rows="the same"
    cmp -s <(objdump --dwarf=decodedline "$WORK/gnu.o" | tail -n +4) \
        <(objdump --dwarf=decodedline "$WORK/qel.o" | tail -n +4) || rows="DIFFERENT"
    qt="" gt=""
    for ((r = 0; r < RUNS; r++)); do
        qt+="$(time_us "$QELASM" --64 -o "$WORK/x.o" "$s")"$'\n'
        gt+="$(time_us as --64 -o "$WORK/x.o" "$s")"$'\n'
    done
    qm=$(grep . <<< "$qt" | median) gm=$(grep . <<< "$gt" | median)
    echo "== g++ $flags: $(wc -l < "$s") lines, $(wc -c < "$s") bytes; qelasm's object $same, line rows $rows"
    echo "qelasm $(ms "$qm") ms, $(peak_kib "$QELASM" --64 -o "$WORK/x.o" "$s") KiB; GNU as $(ms "$gm") ms, $(peak_kib as --64 -o "$WORK/x.o" "$s") KiB; GNU as / qelasm $(ratio "$gm" "$qm")x"
done
echo "targets: at least 5x GNU as at -O2 and at -O2 -g, peak memory below GNU as's"
