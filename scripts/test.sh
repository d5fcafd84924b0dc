#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal build (unit, integration and
# end-to-end tests) and an AddressSanitizer + UndefinedBehaviorSanitizer build (unit tests);
# then a ThreadSanitizer build (unit tests and the 2,000-terminal end-to-end run on two io
# threads); then builds the fuzz targets with clang and runs each for 30 s from its corpus.
# First the formatting check (clang-format-14) and the local platform's own tests (Node.js;
# its packages come from scripts/setup.sh).
# The normal build's tests include "package": the Debian package built, unpacked and checked.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/format-check.sh
(cd tools/platform-sim && npm test)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 -LE e2e
# The end-to-end tests run real peers with the real 10 s poll and mostly wait: run more
# of them at once than there are cores.
ctest --test-dir build --output-on-failure -j "$((jobs > 4 ? jobs : 4))" --timeout 600 -L e2e

# The sanitizer builds build only what they run: no end-to-end programs (but the 2,000-
# terminal run under ThreadSanitizer), and only the tools that those need.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAHU_SANITIZE=ON \
  -DAHU_E2E_TESTS=none -DAHU_TOOLS_IN_ALL=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE e2e

# ThreadSanitizer: every unit test, and the end-to-end run of 2,000 terminals on two io
# threads with commands (ScaleTest), whose gateway binary is this build's. The first race
# a program meets ends it with TSan's exit status, which fails its test. The package is
# not built here. What the stage takes is printed (`time`).
tsan_stage() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAHU_TSAN=ON \
    -DAHU_E2E_TESTS=e2e_scale -DAHU_TOOLS_IN_ALL=OFF >/dev/null
  cmake --build build-tsan -j "$jobs"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -LE 'e2e|package'
  ctest --test-dir build-tsan --output-on-failure --timeout 900 -R '^ScaleTest\.'
}
time tsan_stage

# About three and a half minutes on two cores: the build, then 30 s per target.
scripts/fuzz.sh --time 30
