#pragma once
// The generated 1,000,000 x 28 data the histogram and grower benchmarks run
// on, written once so that every benchmark measures the same rows.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/feature_matrix.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"

namespace tavrel::bench_data {

inline constexpr std::size_t kRows = 1'000'000;
inline constexpr std::size_t kFeatures = 28;

// Every row id, ascending.
inline std::vector<std::uint32_t> all_rows() {
  std::vector<std::uint32_t> rows(kRows);
  for (std::size_t r = 0; r < kRows; ++r) rows[r] = static_cast<std::uint32_t>(r);
  return rows;
}

// kRows x kFeatures row-major values binned with `mappers`, all labels 0.
inline Dataset bin_values(const std::vector<float>& values, const BinMappers& mappers) {
  const std::vector<float> labels(kRows, 0.0f);
  return Dataset::bin(FeatureMatrix(values.data(), kRows, kFeatures), labels, mappers, DataConfig{}, nullptr, {});
}

// Normal values binned by fitted mappers into at most 255 bins (8-bit), with
// gradients that depend on several features so that every level splits, and
// unit hessians. The row-major copy of the bins is left to the first tree.
struct NormalGrowSet {
  Dataset dataset;
  std::vector<float> grad, hess;
  std::vector<std::uint32_t> rows;
};

inline NormalGrowSet make_normal_grow_set() {
  NormalGrowSet s;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> x(kRows * kFeatures);
  for (float& v : x) v = normal(rng);
  s.grad.resize(kRows);
  s.hess.resize(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    const float* row = &x[r * kFeatures];
    s.grad[r] = std::tanh(row[0] + 0.5f * row[1] * row[2]) - 0.3f * row[5] + 0.2f * normal(rng);
    s.hess[r] = 1.0f;
  }
  s.rows = all_rows();
  std::vector<std::string> names(kFeatures, "f");
  const FeatureMatrix X(x.data(), kRows, kFeatures);
  const BinMappers mappers = BinMappers::fit(X, names, BinMapperConfig{}, {});
  s.dataset = bin_values(x, mappers);
  return s;
}

// Built on first use, once per process.
inline const NormalGrowSet& normal_grow_set() {
  static const NormalGrowSet s = make_normal_grow_set();
  return s;
}

// Cuts 0, 1, ..., n_cuts - 2, +inf on every feature ("f0", "f1", ...): the
// value b falls in bin b, NaN in bin n_cuts - 1.
inline BinMappers unit_cut_mappers(std::size_t n_cuts) {
  std::vector<BinMapper> mappers(kFeatures);
  std::vector<std::string> names;
  for (std::size_t f = 0; f < kFeatures; ++f) {
    for (std::size_t b = 0; b + 1 < n_cuts; ++b) mappers[f].cuts.push_back(static_cast<float>(b));
    mappers[f].cuts.push_back(std::numeric_limits<float>::infinity());
    names.emplace_back(1, 'f');
    names.back() += std::to_string(f);
  }
  return BinMappers(std::move(mappers), std::move(names));
}

// kRows x kFeatures row-major bin values 0..254 or NaN, drawn from `rng`
// in row-major order: skewed continuous columns, low-cardinality columns
// (f % 4 == 3) and columns with about 10 % missing values (f % 7 == 6).
inline std::vector<float> skewed_bin_values(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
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
  return values;
}

}  // namespace tavrel::bench_data
