#!/bin/bash
# Builds the libFuzzer targets with clang (in build/fuzz) and runs each one
# for a bounded time, seeded from the conformance files in tests/data and
# the seeds in fuzz/seeds.
#   fuzz/run.sh [seconds per target, default 60] [targets...]
#   fuzz/run.sh --smoke [targets...]   every target over its seeds plus 30 s
#                                      of mutation, from a fresh corpus (CI)
# Two targets run at a time (FUZZ_JOBS); an input counts as hanging after
# FUZZ_TIMEOUT seconds (10; 60 in a smoke run). Crashes, leaks, timeouts and
# out-of-memory inputs are written to build/fuzz/findings/<target>/; the
# script fails when there are any.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build/fuzz"
smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
  set -- 30 "$@"
fi
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"bmp pcx tga gif tiff jpeg png metadata webp heif avif"}
jobs=${FUZZ_JOBS:-2}

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_BUILD_FUZZ=ON -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_BUILD_GUI=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null || exit 1
fi
for t in $targets; do
  cmake --build "$build" --target "fuzz_$t" -j "$jobs" >/dev/null || exit 1
done

testdata="$root/tests/data"
# Leaks inside the system's codec libraries are not ours to find.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
# A smoke run must not fail on a busy machine: a HEVC stream can declare a
# far larger picture than its file and take libheif seconds to decode.
timeout=${FUZZ_TIMEOUT:-10}
[ "$smoke" = 1 ] && timeout=60
run_one() {
  local t=$1 corpus="$build/corpus/$1" findings="$build/findings/$1" status=0
  # A smoke run starts from the seeds alone, so that it takes the same
  # time every time.
  [ "$smoke" = 1 ] && rm -rf "$corpus" "$findings"
  mkdir -p "$corpus" "$findings"
  [ -d "$testdata/$t" ] && find "$testdata/$t" -type f ! -path '*/reference/*' -exec cp -n {} "$corpus/" \;
  [ -d "$here/seeds/$t" ] && find "$here/seeds/$t" -type f -exec cp -n {} "$corpus/" \;
  nice -n 10 "$build/fuzz/fuzz_$t" "$corpus" -max_total_time="$seconds" -timeout="$timeout" -report_slow_units="$timeout" \
    -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$build/fuzz_$t.log" 2>&1 || status=$?
  echo "fuzz_$t: exit $status, corpus $(ls "$corpus" | wc -l) files, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$t.log")"
}

running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
# Any one kind of finding counts (ls fails when some pattern matches nothing).
findings=$(find "$build/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
  -o -name 'oom-*' -o -name 'slow-unit-*' \) 2>/dev/null)
if [ -n "$findings" ]; then
  echo "findings:"
  echo "$findings"
  exit 1
fi
