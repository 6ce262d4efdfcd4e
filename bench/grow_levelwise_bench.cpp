// One levelwise (oblivious) tree end to end on a generated 1,000,000 x 28
// binned set (8-bit bins): root histograms, level split search, partition,
// children histograms and the per-row outputs. The counters give the grow
// profiler's phases per tree.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/feature_matrix.hpp"
#include "common/parallel.hpp"
#include "common/profiler.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "tree/levelwise_grower.hpp"

namespace {

using tavrel::Dataset;
using tavrel::FeatureMatrix;

// 1,000,000 x 28 normal values binned into at most 255 bins (8-bit), with
// gradients that depend on several features so that every level splits.
struct GrowData {
  static constexpr std::size_t kRows = 1000000;
  static constexpr std::size_t kFeatures = 28;
  Dataset dataset;
  std::vector<float> grad, hess;
  std::vector<std::uint32_t> rows;

  GrowData() {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<float> x(kRows * kFeatures);
    for (float& v : x) v = normal(rng);
    grad.resize(kRows);
    hess.resize(kRows);
    rows.resize(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      const float* row = &x[r * kFeatures];
      grad[r] = std::tanh(row[0] + 0.5f * row[1] * row[2]) - 0.3f * row[5] + 0.2f * normal(rng);
      hess[r] = 1.0f;
      rows[r] = static_cast<std::uint32_t>(r);
    }
    std::vector<std::string> names(kFeatures, "f");
    const FeatureMatrix X(x.data(), kRows, kFeatures);
    const std::vector<float> labels(kRows, 0.0f);
    const tavrel::BinMappers mappers = tavrel::BinMappers::fit(X, names, tavrel::BinMapperConfig{}, {});
    dataset = Dataset::bin(X, labels, mappers, tavrel::DataConfig{}, nullptr, {});
  }

  static const GrowData& get() {
    static const GrowData data;
    return data;
  }
};

using Grow = tavrel::detail::GrowProfiler;

// args: max_depth, threads
void BM_LevelwiseGrow(benchmark::State& state) {
  const GrowData& data = GrowData::get();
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
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(GrowData::kRows));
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
