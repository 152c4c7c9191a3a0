#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each one for a bounded
# time on a copy of its seed corpus, so the repository is never changed.
# Fails on the first finding: a crash, a sanitizer report, a broken check, a
# leak, an input slower than the timeout or a run over the memory limit.
#
#   QEL64_FUZZ_TIME     seconds per target (default 60)
#   QEL64_FUZZ_TARGETS  targets to run (default: csvsource database asmline asmsource)
#   QEL64_FUZZ_ARTIFACTS where a finding's input is kept (default build-fuzz/findings)
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_time=${QEL64_FUZZ_TIME:-60}
targets=${QEL64_FUZZ_TARGETS:-"csvsource database asmline asmsource"}
artifacts=${QEL64_FUZZ_ARTIFACTS:-$PWD/build-fuzz/findings}

cmake --preset fuzz
cmake --build --preset fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/qel64fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

status=0
for target in $targets; do
  exe=build-fuzz/fuzz/fuzz_$target
  cp -r "fuzz/corpus/$target" "$work/corpus-$target"
  log="$work/$target.log"
  # A dictionary of the input's words, where the target has one.
  dict=()
  if [ -f "fuzz/$target.dict" ]; then dict=(-dict="$PWD/fuzz/$target.dict"); fi
  echo "== fuzz_$target: ${fuzz_time}s"
  # The target runs in the temporary folder, so any file it leaves stays there.
  if (cd "$work" && "$OLDPWD/$exe" -max_total_time="$fuzz_time" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 "${dict[@]}" -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
        "$work/corpus-$target") >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz_$target: ${execs:-0} executions, $result"
  if [ "$result" != ok ]; then
    # The report: the sanitizer or check message with its stack, and where
    # the input was kept.
    grep -v '^0x' "$log" | grep -A60 -m1 -E 'ERROR:|runtime error|fuzz_[a-z]+: |deadly signal|timeout|out-of-memory' || tail -n 40 "$log"
    echo "Reproduce with: $exe <the input above>"
  fi
done
exit $status
