#!/usr/bin/env bash
# ThreadSanitizer run of the parallel loop and the training tests, and of
# the CUDA kernel tests with every CUDA thread an OS thread
# (TAVREL_CUDA_HOST_THREADS=1 for the host executor, tests/cpp/cuda_host/):
# a race between the threads of a block, a missing __syncthreads, is
# reported like any other. Elsewhere the kernels' threads are fibers, which
# ThreadSanitizer sees as the one thread they run on.
#
# OpenMP's own synchronisation (fork, barriers, reductions, critical
# sections) is invisible to ThreadSanitizer when the runtime is not
# instrumented, as GCC's libgomp is not: under GCC every parallel region
# would report races between a loop body and the code after the region's
# barrier. This script therefore builds with clang and LLVM's OpenMP runtime
# and loads Archer (libarcher.so, LLVM's OMPT tool) which tells
# ThreadSanitizer what the runtime synchronises; accesses made inside the
# uninstrumented runtime itself (its allocator, its locks) are not checked
# (ignore_noninstrumented_modules). Reports are then real.
# Reading a report from a GCC/libgomp build instead: a race whose two
# accesses are only ordered by the end of a `#pragma omp parallel` or
# `omp for` region (both stacks inside one parallel loop, or one in the loop
# and one after it, with GOMP_* frames and no lock or atomic between) is the
# uninstrumented barrier, a false report; a race between two bodies of the
# same region, or with a thread the library did not start through OpenMP,
# is real.
#
#   scripts/tsan.sh            build and run
# Environment: TAVREL_TSAN_DIR (build folder, default build-tsan), TAVREL_JOBS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVREL_TSAN_DIR:-$root/build-tsan}"
jobs="${TAVREL_JOBS:-$(nproc)}"
tests=(parallel_test data_readers_test tree_histogram_test tree_grower_steps_test tree_depthwise_test
       tree_levelwise_test tree_leafwise_test booster_round_test booster_growers_test booster_dart_test
       booster_multiclass_test cli_fit_loop_test)
# The kernels' tests, each kernel with shared memory, barriers or shuffles
# at least once on small data: blocks of OS threads are slow under
# ThreadSanitizer, and the kernels are the same in the larger tests.
kernel_runs=(
  "cuda_executor_test:*"
  "cuda_engine_test:*"
  "cuda_growers_test:*RootHistograms*:*PartitionKeepsRowOrder*:*ChildrenHistograms*:*StampsAndTheEpilogue"
  "cuda_growers_test:*TiledHistograms*:*ConstraintsAndShallowTrees*"
  "cuda_leafwise_test:*SplitsAssignSlots*:*EqualChildren*:*SearchGateAndMask"
  "cuda_resident_test:*GradientPairsFromScores:*TreesAddedOnTheDevice:*RouteWalkBounded*"
)
kernel_tests=()
for run in "${kernel_runs[@]}"; do kernel_tests+=("${run%%:*}"); done

bash "$root/scripts/install-deps.sh"
archer="$(clang++ -print-file-name=libarcher.so)"
[ -f "$archer" ] || archer=/usr/lib/llvm-14/lib/libarcher.so
[ -f "$archer" ] || { echo "tsan: libarcher.so not found (libomp-14-dev)" >&2; exit 1; }

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DTAVREL_CUDA=OFF -DTAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${tests[@]}" "${kernel_tests[@]}"

export OMP_TOOL_LIBRARIES="$archer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:ignore_noninstrumented_modules=1"
export OMP_WAIT_POLICY=PASSIVE
failed=0
for t in "${tests[@]}"; do
  echo "tsan: $t"
  "$build/tests/cpp/$t" --gtest_brief=1 || failed=1
done
for run in "${kernel_runs[@]}"; do
  t="${run%%:*}"
  echo "tsan: $t (CUDA threads as OS threads)"
  TAVREL_CUDA_HOST_THREADS=1 "$build/tests/cpp/$t" --gtest_brief=1 --gtest_filter="${run#*:}" || failed=1
done
[ "$failed" -eq 0 ] && echo "tsan: no data race reported"
exit "$failed"
