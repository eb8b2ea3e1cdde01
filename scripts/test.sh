#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit, integration and
# end-to-end; the README's first command on a fresh clone of the committed tree; then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, and each parser fuzzer for a
# bounded time. Between the two, the whole suite cross-built for each architecture of ARCHES
# (Debian's cross compilers, cmake/toolchain-cross.cmake) and run under qemu-user.
#
#   SANITIZE=0       skip the sanitizer run
#   FUZZ_SECONDS=N   seconds per fuzzer (default 20; 0 skips fuzzing)
#   ARCHES="..."     Debian architectures cross-built and tested (default "arm64 armhf"; i386 also
#                    works; "" skips them)
set -euo pipefail
cd "$(dirname "$0")/.."
arches=${ARCHES-arm64 armhf}
# shellcheck disable=SC2086
./scripts/install-deps.sh $arches
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== a fresh clone: the README's first command"
./scripts/fresh-clone-demo.sh build/tests/demo_shot_check

for arch in $arches; do
  echo "== $arch: cross build, every test under emulation"
  cmake -S . -B "build-$arch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_BUILD_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-cross.cmake" -DLAUNCHER_ARCH="$arch" \
    -DLAUNCHER_TEST_JAVA="/usr/lib/jvm/java-17-openjdk-$arch/bin/java" >/dev/null
  cmake --build "build-$arch"
  # Under emulation a program runs several times slower, so a test that waits on the wall clock
  # (a click within the splash's 2.5 s) may miss once: a failure is run again before it counts.
  # The tests of known faults of an architecture (tests/cross/known-failures) are left out and
  # listed; each line goes when its fault is fixed.
  known=$(sed -n "s/^$arch  *//p" tests/cross/known-failures | sed 's/ *#.*//' | paste -sd'|')
  [ -z "$known" ] || echo "left out on $arch (known faults, tests/cross/known-failures): $known"
  ctest --test-dir "build-$arch" --output-on-failure -j "$jobs" --repeat until-pass:2 ${known:+-E "$known"}
done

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
  cmake --build build-fuzz --target xml_fuzz json_fuzz manifest_fuzz config_fuzz envelope_fuzz delta_index_fuzz pixel_delta_fuzz key_change_fuzz sha_list_fuzz removal_list_fuzz
  for f in xml_fuzz json_fuzz manifest_fuzz config_fuzz envelope_fuzz delta_index_fuzz pixel_delta_fuzz key_change_fuzz sha_list_fuzz removal_list_fuzz; do
    mkdir -p "build-fuzz/corpus/$f"
    seeds=()
    [ -d "tests/fuzz/seeds/$f" ] && seeds=("tests/fuzz/seeds/$f")
    "build-fuzz/tests/fuzz/$f" -max_total_time="$seconds" -print_final_stats=0 "build-fuzz/corpus/$f" "${seeds[@]}" 2>&1 | tail -n 1
  done
fi
echo "== all tests passed"
