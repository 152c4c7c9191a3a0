#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the sanitizer build, the
# fuzz targets, the installed-package check (pkg-config, the Python module's
# pytest, man), the Debian packages and their check (dpkg-dev, lintian) and
# the benchmarks need, when any of them is missing. binutils (as,
# nm, objcopy, objdump) and llvm (llvm-mc) are the reference tools of the
# assembler tests; gcc and gdb build and debug the programs of the debug
# information tests.
# With --bench also what only the benchmarks compare against: asmjit and
# Zydis (other encoders), /usr/bin/time, and valgrind and perf (instruction
# counts and page faults of the start-up figures).
set -euo pipefail
packages=(g++ gcc gdb cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev binutils llvm pkgconf python3 python3-pytest man-db dpkg-dev lintian)
if [ "${1:-}" = --bench ]; then
    packages+=(libasmjit-dev libzydis-dev time valgrind linux-perf)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
