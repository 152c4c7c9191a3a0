#!/usr/bin/env bash
# Builds every tool and library (the default preset, tests included) and
# compiles the shipped instruction table into build/qel64_intel64db.bin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
build/qelasm_compiler tables/intel64.csv build/qel64_intel64db.bin
