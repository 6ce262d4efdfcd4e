// One histogram pass of the host engine over a generated 1,000,000 x 28 binned
// set: the root (every row, every feature) and a node of about half the rows
// picked at random, on the 8-bit row-major path and the 16-bit column path, at
// 1 and 8 threads.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/feature_matrix.hpp"
#include "common/parallel.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "tree/cpu_engine.hpp"

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFeatures = 28;

struct Sets {
  tavrel::Dataset u8;
  tavrel::Dataset u16;
  std::vector<float> grad;
  std::vector<float> hess;
  std::vector<std::uint32_t> all_rows;
  std::vector<std::uint32_t> half_rows;
  std::vector<std::uint32_t> features;
};

// Cuts 0, 1, ..., n - 2, +inf: the value b falls in bin b, NaN in bin n - 1.
tavrel::BinMappers mappers_with(std::size_t n_cuts) {
  std::vector<tavrel::BinMapper> mappers(kFeatures);
  std::vector<std::string> names;
  for (std::size_t f = 0; f < kFeatures; ++f) {
    for (std::size_t b = 0; b + 1 < n_cuts; ++b) mappers[f].cuts.push_back(static_cast<float>(b));
    mappers[f].cuts.push_back(std::numeric_limits<float>::infinity());
    names.emplace_back(1, 'f');
    names.back() += std::to_string(f);
  }
  return tavrel::BinMappers(std::move(mappers), std::move(names));
}

Sets make_sets() {
  Sets s;
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Bin values 0..254 or NaN: skewed continuous columns, some low-cardinality
  // columns and some with missing values.
  std::vector<float> values(kRows * kFeatures);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t f = 0; f < kFeatures; ++f) {
      float v;
      if (f % 7 == 6 && unit(rng) < 0.1f) {
        v = std::numeric_limits<float>::quiet_NaN();
      } else if (f % 4 == 3) {
        v = static_cast<float>(static_cast<int>(unit(rng) * 10.0f));
      } else {
        const float u = unit(rng);
        v = static_cast<float>(static_cast<int>(u * u * 254.99f));
      }
      values[r * kFeatures + f] = v;
    }
  }
  const std::vector<float> labels(kRows, 0.0f);
  const tavrel::FeatureMatrix X(values.data(), kRows, kFeatures);
  s.u8 = tavrel::Dataset::bin(X, labels, mappers_with(256), tavrel::DataConfig{}, nullptr, {});
  s.u16 = tavrel::Dataset::bin(X, labels, mappers_with(257), tavrel::DataConfig{}, nullptr, {});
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
    input.rows = rows;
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
