#!/usr/bin/env bash
# The C++ suite once more under AddressSanitizer + UndefinedBehaviorSanitizer,
# and every fuzz harness over its committed inputs.
#
#   scripts/sanitize.sh          build, run the C++ tests, run the corpus
#   scripts/sanitize.sh build    only build (scripts/fuzz.sh uses this)
#
# One clang build serves both: the library is instrumented for the
# sanitizers and for libFuzzer's coverage (-fsanitize=fuzzer-no-link), the
# tests link the sanitizer runtimes, the harnesses libFuzzer. clang's
# `undefined` group includes float-cast-overflow (GCC's leaves it out); it is
# named anyway. No device backend: the tests use the fake device.
# Environment: TAVREL_SANITIZE_DIR (build folder, default build-sanitize),
# TAVREL_JOBS (parallel jobs, default nproc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-all}"
build="${TAVREL_SANITIZE_DIR:-$root/build-sanitize}"
jobs="${TAVREL_JOBS:-$(nproc)}"

bash "$root/scripts/install-deps.sh"

sanitizers="address,undefined,float-cast-overflow"
# Line tables are all a report's stack needs; the test files build at -O0
# (TAVREL_TEST_CXX_FLAGS), which keeps this build within CI's time on two
# cores, while the library and the harnesses keep -O1 for fuzzing speed.
# The CUDA kernels run on the tests' host executor with its fibers announced
# to AddressSanitizer (each CUDA thread a fiber on its own stack, switched at
# every barrier): OS threads per CUDA thread would take many times longer.
# The kernels stay instrumented; the executor itself does not (see
# tests/cpp/CMakeLists.txt).
cflags="-O1 -gline-tables-only -fno-omit-frame-pointer -fsanitize=$sanitizers -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers" \
  -DTAVREL_CUDA=OFF -DTAVREL_PYTHON=OFF -DTAVREL_BUILD_BENCH=OFF -DTAVREL_BUILD_FUZZERS=ON \
  -DTAVREL_TEST_CXX_FLAGS=-O0 \
  -DTAVREL_HOST_KERNEL_CXX_FLAGS="-O2 -fno-sanitize=fuzzer-no-link" \
  -DTAVREL_HOST_EXECUTOR_CXX_FLAGS="-O2 -fno-sanitize=$sanitizers,fuzzer-no-link -DTAVREL_HOST_ASAN=1" >/dev/null
cmake --build "$build" -j "$jobs"
[ "$mode" = build ] && exit 0

# A sanitizer report ends the process with a failure, and leaks count.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
echo "sanitize.sh: build and C++ tests done at ${SECONDS}s"

# Regression: every committed input once (seeds, the minimized corpus and the
# inputs of past findings); a crash, a sanitizer report, a leak, more than
# 1 s or more than 2 GiB fails the run.
for target in model csv libsvm toml overrides; do
  dirs=()
  for d in "$root/tests/fuzz/"{seeds,corpus,findings}"/$target"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  [ ${#dirs[@]} -gt 0 ] || continue
  log="$build/fuzz-regression-$target.log"
  if "$build/tests/fuzz/fuzz_$target" -runs=0 -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    "${dirs[@]}" >"$log" 2>&1; then
    echo "fuzz corpus $target: $(find "${dirs[@]}" -type f | wc -l) inputs passed"
  else
    cat "$log" >&2
    echo "fuzz corpus $target: FAILED" >&2
    exit 1
  fi
done
echo "sanitize.sh: fuzz corpora done at ${SECONDS}s"
