#!/bin/sh
# Builds the fuzz targets with clang, seeds their corpora from the captured replies, and runs each
# for SECONDS (default 60). Fails when a target finds a crash or a broken property; the input that
# shows it is kept under build-fuzz/artifacts/.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
sh "$root/scripts/install-deps.sh" fuzz
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOODLE_FUZZ=ON -DBUILD_TESTING=OFF -DMOODLE_WERROR=ON >/dev/null
targets="reply query trim report mask batch accounts journal decoding"
cmake --build "$build" -j "$(nproc)" --target $(for target in $targets; do echo "${target}_fuzz"; done)
python3 "$root/fuzz/seed.py" "$root/standin/replies" "$build/corpus"

export UBSAN_OPTIONS="suppressions=$root/fuzz/ubsan.supp:halt_on_error=1:print_stacktrace=1"
failed=""
for target in $targets; do
  mkdir -p "$build/artifacts/$target"
  log=$build/artifacts/$target.log
  status=0
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" "$build/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$target: ${runs:-?} runs in ${seconds} s, exit status $status"
  if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" >&2 || tail -n 20 "$log" >&2
    failed="$failed $target"
  fi
done
[ -z "$failed" ] || { echo "fuzzing found faults in:$failed" >&2; exit 1; }
