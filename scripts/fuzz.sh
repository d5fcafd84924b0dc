#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*) with clang-14 and libFuzzer in build-fuzz/ and runs
# each from its seed corpus, with its dictionary, for a bounded time.
#
#   scripts/fuzz.sh                   every target for 30 s (what CI runs)
#   scripts/fuzz.sh --time 600        a longer run
#   scripts/fuzz.sh --time 0 yaml     a target whose name contains "yaml", until stopped
#
# New inputs go to build-fuzz/corpus/<target>/, crashes to build-fuzz/artifacts/; the
# committed corpus is only read. A target that finds a fault makes the script fail;
# keep the input in fuzz/<target>/corpus/ and add a test for it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
jobs=$(nproc)
filters=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) filters+=("$1"); shift ;;
  esac
done

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAHU_FUZZ=ON -DAHU_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

targets=()
for dir in fuzz/*/; do
  name=$(basename "$dir")
  [ -f "$dir/CMakeLists.txt" ] || continue
  if [ "${#filters[@]}" -gt 0 ]; then
    match=no
    for f in "${filters[@]}"; do [[ "$name" == *"$f"* ]] && match=yes; done
    [ "$match" = yes ] || continue
  fi
  targets+=("$name")
done

mkdir -p "$build/artifacts" "$build/logs"
run() {
  local name=$1 dir=fuzz/$1
  local args=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10
              -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-")
  [ -f "$dir/$name.dict" ] && args+=(-dict="$dir/$name.dict")
  mkdir -p "$build/corpus/$name"
  if "$build/fuzz/$name/fuzz_$name" "${args[@]}" "$build/corpus/$name" "$dir/corpus" \
      >"$build/logs/$name.log" 2>&1; then
    echo "$name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" |
      grep -o '[0-9]*$') runs, no fault"
  else
    echo "$name: FAULT (log: $build/logs/$name.log)"
    tail -n 40 "$build/logs/$name.log"
    return 1
  fi
}

# As many targets at once as there are jobs.
status=0
pids=()
for name in "${targets[@]}"; do
  run "$name" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
