// Growing one tree end to end: root histograms, split search, partition,
// children histograms and the per-row outputs.

#include <cstdint>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench_data.hpp"
#include "common/parallel.hpp"
#include "tree/depthwise_grower.hpp"

namespace {

// args: max_depth, threads
void BM_DepthwiseGrow(benchmark::State& state) {
  const tavrel::bench_data::NormalGrowSet& data = tavrel::bench_data::normal_grow_set();
  const std::int32_t saved = tavrel::parallel::requested_threads.load(std::memory_order_relaxed);
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(1)), std::memory_order_relaxed);
  tavrel::TreeConfig config;
  config.max_depth = static_cast<std::uint8_t>(state.range(0));
  tavrel::DepthwiseGrower<tavrel::CpuHistogramEngine, tavrel::HistogramNodeSplitFinder> grower(config);
  // The first tree builds the dataset's row-major copy; keep it out of the timing.
  {
    auto warm = grower.grow(data.dataset, data.grad, data.hess, data.rows);
    grower.recycle(std::move(warm.row_values), std::move(warm.row_leaves));
  }
  std::size_t leaves = 0;
  for (auto _ : state) {
    auto result = grower.grow(data.dataset, data.grad, data.hess, data.rows);
    leaves = result.tree.params.n_leaves;
    grower.recycle(std::move(result.row_values), std::move(result.row_leaves));
  }
  state.counters["leaves"] = static_cast<double>(leaves);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tavrel::bench_data::kRows));
  tavrel::parallel::requested_threads.store(saved, std::memory_order_relaxed);
}
BENCHMARK(BM_DepthwiseGrow)
    ->Args({6, 1})
    ->Args({6, 8})
    ->Args({8, 1})
    ->Args({8, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
