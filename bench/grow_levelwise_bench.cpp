// One levelwise (oblivious) tree end to end on a generated 1,000,000 x 28
// binned set (8-bit bins): root histograms, level split search, partition,
// children histograms and the per-row outputs. The counters give the grow
// profiler's phases per tree.

#include <cstdint>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench_data.hpp"
#include "common/parallel.hpp"
#include "common/profiler.hpp"
#include "tree/levelwise_grower.hpp"

namespace {

using Grow = tavrel::detail::GrowProfiler;

// args: max_depth, threads
void BM_LevelwiseGrow(benchmark::State& state) {
  const tavrel::bench_data::NormalGrowSet& data = tavrel::bench_data::normal_grow_set();
  const std::int32_t saved = tavrel::parallel::requested_threads.load(std::memory_order_relaxed);
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(1)), std::memory_order_relaxed);
  tavrel::TreeConfig config;
  config.max_depth = static_cast<std::uint8_t>(state.range(0));
  tavrel::ObliviousGrower<tavrel::CpuHistogramEngine, tavrel::HistogramLevelSplitFinder> grower(config);
  // The first tree builds the dataset's row-major copy; keep it out of the timing.
  {
    auto warm = grower.grow(data.dataset, data.grad, data.hess, data.rows);
    grower.recycle(std::move(warm.row_values), std::move(warm.row_leaves));
  }
  auto& profile = tavrel::detail::Profiler<Grow>::instance();
  const Grow before = static_cast<const Grow&>(profile);
  std::size_t depth = 0;
  for (auto _ : state) {
    auto result = grower.grow(data.dataset, data.grad, data.hess, data.rows);
    depth = result.tree.params.depth;
    grower.recycle(std::move(result.row_values), std::move(result.row_leaves));
  }
  const Grow after = static_cast<const Grow&>(profile);
  const double n = static_cast<double>(state.iterations());
  state.counters["depth"] = static_cast<double>(depth);
  state.counters["populate_ms"] = (after.populate - before.populate) / n * 1e3;
  state.counters["find_ms"] = (after.find - before.find) / n * 1e3;
  state.counters["partition_ms"] = (after.partition - before.partition) / n * 1e3;
  state.counters["finalize_ms"] = (after.finalize - before.finalize) / n * 1e3;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tavrel::bench_data::kRows));
  tavrel::parallel::requested_threads.store(saved, std::memory_order_relaxed);
}
BENCHMARK(BM_LevelwiseGrow)
    ->Args({6, 1})
    ->Args({6, 8})
    ->Args({8, 1})
    ->Args({8, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
