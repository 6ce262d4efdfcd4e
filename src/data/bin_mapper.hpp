#pragma once
// One feature's quantile cuts: raw float values to small bin indices.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "config/config.hpp"

namespace tavrel {

// Ascending cuts; a value's bin is the index of the first cut not below it and
// NaN takes the last (missing-value) bin, so there are as many bins as cuts.
// Fitted and edge-built mappers end with FLT_MAX, +infinity, or (fitted on a
// sample whose +infinity became a cut) with +infinity twice. The last bin is
// the missing values' alone: +infinity, whose first cut not below it would be
// the last one there, takes the bin before it (the top band), so that rows
// binned for training go where a threshold comparison sends +infinity:
// right of every split below the top band.
struct BinMapper {
  std::vector<float> cuts;

  // Samples the non-NaN values (at most config.n_samples) and fits cuts to them.
  static BinMapper fit(std::span<const float> values, const BinMapperConfig& config);
  // Cut search over a NaN-free sample, sorted in place. Frequent values get
  // bins of their own; at most config.max_bin bins when max_bin >= 2.
  static BinMapper from_sample(std::vector<float> sample, const BinMapperConfig& config);
  // Finite, strictly increasing edges plus FLT_MAX and +infinity.
  // Throws ConfigError for an empty, non-finite or unordered list.
  static BinMapper from_edges(std::vector<float> edges);

  std::uint32_t transform(float x) const { return transform_in(cuts.data(), cuts.size(), x); }

  // The rule of transform over a bare cut array, for loops that keep the
  // array in registers.
  static std::uint32_t transform_in(const float* cuts, std::size_t n, float x) {
    if (n == 0) return 0;
    // Branch-free lower bound: first cut that is not less than x (0 for NaN).
    const float* base = cuts;
    std::size_t len = n;
    while (len > 1) {
      const std::size_t half = len / 2;
      base = (base[half] < x) ? base + half : base;
      len -= half;
    }
    return settle(static_cast<std::uint32_t>((base - cuts) + (*base < x ? 1 : 0)), n, x);
  }

  // The bin of x from `first`, the index of the first of the n (> 0) cuts not
  // below it: the missing-value bin for NaN, the one before it for +infinity
  // where the first cut not below it is the last.
  static std::uint32_t settle(std::uint32_t first, std::size_t n, float x) {
    const auto last = static_cast<std::uint32_t>(n) - 1u;
    if (x != x) return last;
    return first == last && last > 0 && x > std::numeric_limits<float>::max() ? last - 1u : first;
  }
};

// Ascending row ids shared by all features when a table is fitted: a sample of
// config.n_samples rows when n_rows exceeds it, else empty (= every row).
std::vector<std::uint32_t> bin_sample_rows(std::size_t n_rows, const BinMapperConfig& config);

}  // namespace tavrel
