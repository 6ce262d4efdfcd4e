// Growing one tree end to end: root histograms, split search, partition,
// children histograms and the per-row outputs.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/parallel.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "tree/depthwise_grower.hpp"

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

// args: max_depth, threads
void BM_DepthwiseGrow(benchmark::State& state) {
  const GrowData& data = GrowData::get();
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
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(GrowData::kRows));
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
