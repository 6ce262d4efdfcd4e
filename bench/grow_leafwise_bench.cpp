// One leafwise tree on a generated 1,000,000 x 28 binned set (8-bit bins),
// with a budget of 31 and of 255 leaves, at 1 and 8 threads. Gradients
// depend on a few features plus noise, so the tree finds real structure.
// The counters give the grow profiler's phases per tree.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "bench_data.hpp"
#include "common/parallel.hpp"
#include "common/profiler.hpp"
#include "tree/leaf_step.hpp"
#include "tree/leafwise_grower.hpp"

namespace {

using tavrel::bench_data::kFeatures;
using tavrel::bench_data::kRows;

struct Set {
  tavrel::Dataset dataset;
  std::vector<float> grad;
  std::vector<float> hess;
  std::vector<std::uint32_t> rows;
};

Set make_set() {
  Set s;
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::vector<float> values = tavrel::bench_data::skewed_bin_values(rng);
  s.dataset = tavrel::bench_data::bin_values(values, tavrel::bench_data::unit_cut_mappers(256));
  s.dataset.row_major_bins();  // built once per dataset, outside the timings

  s.grad.resize(kRows);
  s.hess.resize(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    const float* x = &values[r * kFeatures];
    const float a = std::isnan(x[0]) ? 100.0f : x[0];
    const float b = x[3];
    const float c = std::isnan(x[6]) ? -1.0f : x[6];
    s.grad[r] = std::sin(a * 0.05f) + 0.3f * b - (c > 60.0f ? 1.5f : 0.0f) + 0.5f * normal(rng);
    s.hess[r] = 0.5f + unit(rng);
  }
  s.rows = tavrel::bench_data::all_rows();
  return s;
}

const Set& set() {
  static const Set s = make_set();
  return s;
}

// args: max_leaves, threads
void BM_LeafwiseTree(benchmark::State& state) {
  const Set& s = set();
  tavrel::TreeConfig config;
  config.max_leaves = static_cast<std::uint32_t>(state.range(0));
  config.max_depth = 64;
  const std::int32_t saved = tavrel::parallel::requested_threads.load(std::memory_order_relaxed);
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(1)), std::memory_order_relaxed);

  tavrel::LeafwiseGrower<tavrel::CpuHistogramEngine, tavrel::HistogramNodeSplitFinder> grower(config);
  {  // warm the pool and the recycled buffers
    auto r = grower.grow(s.dataset, s.grad, s.hess, s.rows);
    grower.recycle(std::move(r.row_values), std::move(r.row_leaves));
  }
  auto& prof = tavrel::detail::Profiler<tavrel::detail::GrowProfiler>::instance();
  const tavrel::detail::GrowProfiler before = prof;
  std::size_t leaves = 0;
  for (auto _ : state) {
    auto r = grower.grow(s.dataset, s.grad, s.hess, s.rows);
    leaves = r.tree.params.n_leaves;
    grower.recycle(std::move(r.row_values), std::move(r.row_leaves));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["leaves"] = static_cast<double>(leaves);
  state.counters["populate_ms"] = (prof.populate - before.populate) / n * 1e3;
  state.counters["find_ms"] = (prof.find - before.find) / n * 1e3;
  state.counters["partition_ms"] = (prof.partition - before.partition) / n * 1e3;
  state.counters["setup_ms"] = (prof.setup - before.setup) / n * 1e3;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
  tavrel::parallel::requested_threads.store(saved, std::memory_order_relaxed);
}
BENCHMARK(BM_LeafwiseTree)
    ->ArgNames({"leaves", "threads"})
    ->Args({31, 1})
    ->Args({31, 8})
    ->Args({255, 1})
    ->Args({255, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

// The serial row split of one node: every row of the set, or every third
// row, on a feature with about 60 % of the rows on the left.
// args: row step
void BM_PartitionRows(benchmark::State& state) {
  const Set& s = set();
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < kRows; r += static_cast<std::size_t>(state.range(0))) {
    rows.push_back(static_cast<std::uint32_t>(r));
  }
  const tavrel::SplitOutput split{1.0, 0, 150, true, true};
  for (auto _ : state) {
    state.PauseTiming();
    tavrel::SplitInput parent;
    parent.rows.assign(rows.begin(), rows.end());
    state.ResumeTiming();
    auto pending = tavrel::grower_detail::partition_rows(s.dataset, std::move(parent), split, 1, 2);
    benchmark::DoNotOptimize(pending.left.rows.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_PartitionRows)->ArgName("step")->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
