#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit, integration and
# end-to-end; the README's first command on a fresh clone of the committed tree; then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, and each parser fuzzer for a
# bounded time.
#
#   SANITIZE=0       skip the sanitizer run
#   FUZZ_SECONDS=N   seconds per fuzzer (default 20; 0 skips fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== a fresh clone: the README's first command"
./scripts/fresh-clone-demo.sh build/tests/demo_shot_check

if [ "${SANITIZE:-1}" != 0 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_SANITIZE=ON -DLAUNCHER_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

seconds=${FUZZ_SECONDS:-20}
if [ "$seconds" != 0 ]; then
  echo "== fuzzing the parsers, ${seconds}s each"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_FUZZ=ON \
    -DLAUNCHER_BUILD_TESTS=ON -DLAUNCHER_BUILD_BENCH=OFF >/dev/null
  cmake --build build-fuzz --target xml_fuzz json_fuzz manifest_fuzz config_fuzz envelope_fuzz delta_index_fuzz pixel_delta_fuzz key_change_fuzz sha_list_fuzz
  for f in xml_fuzz json_fuzz manifest_fuzz config_fuzz envelope_fuzz delta_index_fuzz pixel_delta_fuzz key_change_fuzz sha_list_fuzz; do
    mkdir -p "build-fuzz/corpus/$f"
    seeds=()
    [ -d "tests/fuzz/seeds/$f" ] && seeds=("tests/fuzz/seeds/$f")
    "build-fuzz/tests/fuzz/$f" -max_total_time="$seconds" -print_final_stats=0 "build-fuzz/corpus/$f" "${seeds[@]}" 2>&1 | tail -n 1
  done
fi
echo "== all tests passed"
