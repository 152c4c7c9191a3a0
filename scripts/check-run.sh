#!/usr/bin/env bash
# Checks what bash scripts/run.sh tells a newcomer: a short report (no build
# output, no link listing) that names the three commands, and every command
# it suggests (its lines that begin with "  $ ") runs with status 0 from the
# repository's root. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "check-run: $*" >&2; exit 1; }

out=$(bash scripts/run.sh) || fail "run.sh failed"
lines=$(printf '%s\n' "$out" | wc -l)
[ "$lines" -le 25 ] || { printf "%s\n" "$out" | sed -n 1,40p >&2; fail "run.sh printed $lines lines, not at most 25"; }
if printf '%s\n' "$out" | grep -Eq 'Phase [12]|^\[[0-9]+/[0-9]+\]|Complete CSV File Compile'; then
    fail "run.sh shows build output or the compiler's listing"
fi
for tool in qelasm qelasm_compiler qelasm_dbtool; do
    printf '%s\n' "$out" | grep -q "^  \\\$ build/$tool \\|| build/$tool " || fail "run.sh suggests no $tool command"
done
count=0
while IFS= read -r command; do
    bash -c "$command" >/dev/null || fail "the suggested command fails: $command"
    count=$((count + 1))
done < <(printf '%s\n' "$out" | sed -n 's/^  \$ //p')
[ "$count" -eq 3 ] || fail "run.sh suggests $count commands, not 3"
echo "check-run: OK ($lines lines, $count commands run)"
