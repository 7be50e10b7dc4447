#!/usr/bin/env bash
# Builds the fuzz targets (clang-14, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a bounded time over its
# corpus; any finding (crash, sanitizer report, leak, broken property, time-out, memory
# blow-up) fails the run.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET [PARALLEL [TARGET...]]]
#        scripts/fuzz.sh --long [TARGET...]
#   SECONDS_PER_TARGET  default 60
#   PARALLEL            targets run at once, default 2, at most 4
#   TARGET              names of fuzz/*_fuzz.cpp without the suffix (default: all but
#                       those listed in fuzz/quarantined)
#   --long              the long run, outside CI: 10 minutes a target, 6 at once, at low
#                       priority, in build-fuzz/fuzz-long/ (its own corpora, logs and
#                       findings); its summary gives each target's executions
#
# Corpora are scratch directories under build-fuzz/fuzz-run/corpus/<target> and grow from
# run to run. They are seeded at each run from files this library writes (the seed
# generator), from the real files of tests/data (read in place) and from the committed
# regressions in fuzz/regressions/<target>/.
# Findings are written to build-fuzz/fuzz-run/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

long=0
if [ "${1:-}" = --long ]; then
  long=1
  shift
  seconds=600
  parallel=6
else
  seconds=${1:-60}
  parallel=${2:-2}
  shift 2 2>/dev/null || shift $# || true
  [ "$parallel" -gt 4 ] && parallel=4
fi
[ "$parallel" -lt 1 ] && parallel=1

build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DQZJP2_FUZZ=ON -DQZJP2_TESTS=OFF \
  -DQZJP2_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZJP2_WERROR=ON >/dev/null
cmake --build "$build" -j8 --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # A target with open findings that wait for a decision of the library's (named, with the
  # reason, in fuzz/quarantined) runs only when named.
  for src in fuzz/*_fuzz.cpp; do
    t=$(basename "$src" _fuzz.cpp)
    if grep -qx "$t" <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' fuzz/quarantined 2>/dev/null); then
      echo "fuzz: $t: quarantined, run it by name (see fuzz/quarantined)"
      continue
    fi
    targets+=("$t")
  done
fi

run=$build/fuzz-run
if [ $long -eq 1 ]; then
  run=$build/fuzz-long
  renice -n 10 $$ >/dev/null
fi
data_dirs=(tests/data/valid tests/data/conformance tests/data/malformed)
rm -rf "$run/seeds" "$run/logs"
mkdir -p "$run/seeds" "$run/logs" "$run/findings" "$run/corpus"
"$build/bin/qzjp2_seedgen" "$run/seeds" "${data_dirs[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: the regressions first (each must pass on its own), then the timed run.
fuzz_one() {
  local t=$1 bin=$build/bin/${1}_fuzz log=$run/logs/$1.log
  local corpus=$run/corpus/$t regress=fuzz/regressions/$t
  mkdir -p "$corpus"
  local extra=()
  if [ "$t" = boxes ]; then
    extra+=("$run/seeds/boxes")
  else
    extra+=("$run/seeds/files" "${data_dirs[@]}")
  fi
  if [ -d "$regress" ] && [ -n "$(ls -A "$regress")" ]; then
    if ! "$bin" -runs=1 "$regress"/* >"$log" 2>&1; then
      echo "fuzz: $t: a committed regression fails again" >>"$log"
      return 1
    fi
    extra+=("$regress")
  fi
  # Whole files are cut to 64 KiB so that a run spends its time on headers and boxes, not
  # on decoding large images (the corpus test reads every file of tests/data in full).
  local maxlen=65536
  [ "$t" = boxes ] && maxlen=16384
  "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=$maxlen \
    -print_final_stats=1 -artifact_prefix="$run/findings/$t-" "$corpus" "${extra[@]}" \
    >>"$log" 2>&1
}

failed=0
pids=()
names=()
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    local execs rate
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/logs/$name.log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/logs/$name.log" | tail -1)
    echo "fuzz: $name: ok, ${execs:-?} executions, ${rate:-?} per second"
  else
    failed=1
    echo "fuzz: $name: FINDING (log $run/logs/$name.log, inputs $run/findings/$name-*)"
    grep -E "ERROR|FINDING|LEAK|runtime error|SUMMARY|Test unit written|regression" \
      "$run/logs/$name.log" | head -20 || true
  fi
}
for t in "${targets[@]}"; do
  [ -x "$build/bin/${t}_fuzz" ] || { echo "fuzz: no target $t"; exit 2; }
  fuzz_one "$t" &
  pids+=($!)
  names+=("$t")
  [ ${#pids[@]} -ge "$parallel" ] && wait_one
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done

if [ $failed -ne 0 ]; then
  echo "fuzz: findings"
  exit 1
fi
echo "fuzz: all targets passed"
