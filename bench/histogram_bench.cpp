// One histogram pass of the host engine over a generated 1,000,000 x 28 binned
// set: the root (every row, every feature) and a node of about half the rows
// picked at random, on the 8-bit row-major path and the 16-bit column path, at
// 1 and 8 threads.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_data.hpp"
#include "common/parallel.hpp"
#include "tree/cpu_engine.hpp"

namespace {

using tavrel::bench_data::kFeatures;
using tavrel::bench_data::kRows;

struct Sets {
  tavrel::Dataset u8;
  tavrel::Dataset u16;
  std::vector<float> grad;
  std::vector<float> hess;
  std::vector<std::uint32_t> all_rows;
  std::vector<std::uint32_t> half_rows;
  std::vector<std::uint32_t> features;
};

Sets make_sets() {
  Sets s;
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::vector<float> values = tavrel::bench_data::skewed_bin_values(rng);
  s.u8 = tavrel::bench_data::bin_values(values, tavrel::bench_data::unit_cut_mappers(256));
  s.u16 = tavrel::bench_data::bin_values(values, tavrel::bench_data::unit_cut_mappers(257));
  s.u8.row_major_bins();  // built once per dataset, outside the timings

  s.grad.resize(kRows);
  s.hess.resize(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    s.grad[r] = normal(rng);
    s.hess[r] = 0.1f + unit(rng);
  }
  for (std::uint32_t r = 0; r < kRows; ++r) {
    s.all_rows.push_back(r);
    if (unit(rng) < 0.5f) s.half_rows.push_back(r);
  }
  for (std::uint32_t f = 0; f < kFeatures; ++f) s.features.push_back(f);
  return s;
}

const Sets& sets() {
  static const Sets s = make_sets();
  return s;
}

// Arguments: bin width (8 or 16), threads, rows (0 = every row, 1 = about half).
void BM_HistogramPass(benchmark::State& state) {
  const Sets& s = sets();
  const tavrel::Dataset& dataset = state.range(0) == 8 ? s.u8 : s.u16;
  const std::vector<std::uint32_t>& rows = state.range(2) == 0 ? s.all_rows : s.half_rows;
  const std::int32_t saved = tavrel::parallel::requested_threads.load(std::memory_order_relaxed);
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(1)), std::memory_order_relaxed);
  const tavrel::CpuHistogramEngine engine;
  for (auto _ : state) {
    state.PauseTiming();
    tavrel::SplitInput input;
    input.rows.assign(rows.begin(), rows.end());
    state.ResumeTiming();
    engine.populate(dataset, s.grad, s.hess, input, s.features);
    benchmark::DoNotOptimize(input.histograms.data());
    state.PauseTiming();
    input = tavrel::SplitInput{};
    state.ResumeTiming();
  }
  tavrel::parallel::requested_threads.store(saved, std::memory_order_relaxed);
  const double adds = static_cast<double>(rows.size()) * kFeatures;
  state.counters["adds/s"] = benchmark::Counter(adds, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_HistogramPass)
    ->ArgNames({"bits", "threads", "half"})
    ->ArgsProduct({{8, 16}, {1, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
