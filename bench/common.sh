# Helpers shared by the benchmark scripts (sourced, not run).

# Installs what the benchmarks need and builds the bench preset into BIN.
BIN=build-bench
build_bench() {
    bash scripts/install-deps.sh --bench
    cmake --preset bench >/dev/null
    cmake --build --preset bench >/dev/null
}

# Wall time of one command in microseconds; its output is discarded.
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
time_us() {
    local t0 t1
    t0=$(now_us)
    "$@" >/dev/null
    t1=$(now_us)
    echo $((t1 - t0))
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }
ms() { awk -v u="$1" 'BEGIN {printf "%.2f", u/1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a/b}'; }

# Peak resident memory of one command in KiB (/usr/bin/time, Debian package
# `time`; without it getrusage through python3).
peak_kib() {
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
    else
        python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
    fi
}

# User plus system CPU time of one command in microseconds (/usr/bin/time,
# 10 ms steps; without it getrusage through python3): less moved by other
# jobs on the machine than the wall time.
cpu_us() {
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%d\n", ($1 + $2) * 1000000}'
    else
        python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(int((r.ru_utime + r.ru_stime) * 1e6))' "$@"
    fi
}

machine_line() {
    echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
}
