#include "data/bin_mapper.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

namespace tavrel {
namespace {

constexpr float kFltMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Selection sampling in population order: one uniform draw on [0, R - 1] per
// visited element, R = elements not yet visited; take it while r < still-to-take.
template <class Take>
void select_in_order(std::uint64_t seed, std::size_t population, std::size_t k, Take&& take) {
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  std::size_t need = std::min(k, population);
  std::uniform_int_distribution<std::int64_t> dist;
  using Param = std::uniform_int_distribution<std::int64_t>::param_type;
  for (std::size_t i = 0; i < population && need > 0; ++i) {
    const auto remaining = static_cast<std::int64_t>(population - i);
    const std::int64_t r = dist(rng, Param(0, remaining - 1));
    if (r < static_cast<std::int64_t>(need)) {
      take(i);
      --need;
    }
  }
}

// Order-preserving unsigned key of a float's bit pattern.
inline std::uint32_t float_key(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
inline float key_float(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}

// LSD radix sort, four 8-bit passes, with scratch kept per thread so repeated
// fits on one thread allocate only for a larger sample than before.
void radix_sort(std::vector<float>& values) {
  thread_local std::vector<std::uint32_t> scratch_a;
  thread_local std::vector<std::uint32_t> scratch_b;
  const std::size_t n = values.size();
  if (scratch_a.size() < n) scratch_a.resize(n);
  if (scratch_b.size() < n) scratch_b.resize(n);
  std::uint32_t* src = scratch_a.data();
  std::uint32_t* dst = scratch_b.data();
  for (std::size_t i = 0; i < n; ++i) src[i] = float_key(values[i]);
  for (int shift = 0; shift < 32; shift += 8) {
    std::size_t count[257] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[((src[i] >> shift) & 0xFFu) + 1];
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (std::size_t i = 0; i < n; ++i) dst[count[(src[i] >> shift) & 0xFFu]++] = src[i];
    std::swap(src, dst);
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = key_float(src[i]);
}

void sort_sample(std::vector<float>& sample) {
  if (sample.size() > 2047) {
    radix_sort(sample);
  } else {
    std::sort(sample.begin(), sample.end(), [](float a, float b) { return a < b; });
  }
}

// Greedy walk: every heavy value gets a bin of its own, light values share
// bins of about `target` sampled values each.
void greedy_cuts(const std::vector<float>& distinct, const std::vector<std::uint64_t>& counts, std::uint64_t n,
                 std::uint64_t L, double t, std::vector<float>& cuts) {
  const std::size_t m = distinct.size();
  if (m <= 1) return;
  const std::uint64_t B = L - 1;
  std::vector<bool> heavy(m);
  std::uint64_t H = 0, S = 0;
  for (std::size_t i = 0; i < m; ++i) {
    heavy[i] = static_cast<double>(counts[i]) >= t;
    if (heavy[i]) {
      ++H;
      S += counts[i];
    }
  }
  std::uint64_t R = H >= B ? 0 : B - H;
  std::uint64_t rem = n - S;
  double target = R == 0 ? t : static_cast<double>(rem) / static_cast<double>(R);
  std::uint64_t acc = 0;
  const std::uint64_t max_inner = L - 2;
  for (std::size_t j = 0; j + 1 < m; ++j) {
    if (cuts.size() >= max_inner) break;
    if (!heavy[j]) {
      rem -= counts[j];
      acc += counts[j];
      const double a = static_cast<double>(acc);
      if (!(a >= target) && !(heavy[j + 1] && a >= target * 0.5)) continue;
    }
    // The midpoint of a finite value and +inf is +inf, which would put the two
    // in one bin; the lower value as the cut keeps +inf apart (in the top band).
    const float cut = distinct[j + 1] == kInf ? distinct[j] : std::midpoint(distinct[j], distinct[j + 1]);
    if (cuts.empty() || cut > cuts.back()) cuts.push_back(cut);
    if (!heavy[j] && R >= 2) {
      --R;
      target = static_cast<double>(rem) / static_cast<double>(R);
    }
    acc = 0;
  }
}

}  // namespace

BinMapper BinMapper::fit(std::span<const float> values, const BinMapperConfig& config) {
  std::vector<float> sample;
  if (values.size() > config.n_samples) {
    std::size_t population = 0;
    for (float v : values) population += std::isnan(v) ? 0 : 1;
    sample.reserve(config.n_samples);
    // Walk the non-NaN values in order, the i-th of them being population element i.
    std::size_t pos = 0;
    std::size_t seen = 0;
    select_in_order(config.seed, population, config.n_samples, [&](std::size_t i) {
      for (;;) {
        const float v = values[pos++];
        if (std::isnan(v)) continue;
        if (seen++ == i) {
          sample.push_back(v);
          return;
        }
      }
    });
  } else {
    sample.reserve(values.size());
    for (float v : values) {
      if (!std::isnan(v)) sample.push_back(v);
    }
  }
  return from_sample(std::move(sample), config);
}

BinMapper BinMapper::from_sample(std::vector<float> sample, const BinMapperConfig& config) {
  sort_sample(sample);

  std::vector<float> distinct;
  std::vector<std::uint64_t> counts;
  for (float v : sample) {
    if (distinct.empty() || v > distinct.back()) {
      distinct.push_back(v);
      counts.push_back(1);
    } else {
      ++counts.back();
    }
  }
  const std::size_t m = distinct.size();
  // max_bin below 2 wraps here to a huge limit: every distinct value is a cut.
  const auto L = static_cast<std::uint64_t>(static_cast<std::int64_t>(config.max_bin));

  BinMapper mapper;
  std::vector<float>& cuts = mapper.cuts;
  if (static_cast<std::uint64_t>(m) <= L - 2) {
    cuts = std::move(distinct);
  } else {
    const std::uint64_t n = sample.size();
    const std::uint64_t B = L - 1;
    const double t = static_cast<double>(n) / static_cast<double>(B);
    const std::uint64_t largest = *std::max_element(counts.begin(), counts.end());
    if (static_cast<double>(largest) < t) {
      const std::uint64_t u = (n + B - 1) / B;
      for (std::uint64_t k = u; u < n && k < n; k += u) {
        const float v = sample[k];
        if (cuts.empty() || v > cuts.back()) cuts.push_back(v);
      }
    } else {
      greedy_cuts(distinct, counts, n, L, t, cuts);
    }
  }
  if (cuts.empty() || cuts.back() < kFltMax) cuts.push_back(kFltMax);
  cuts.push_back(kInf);
  return mapper;
}

BinMapper BinMapper::from_edges(std::vector<float> edges) {
  if (edges.empty()) throw ConfigError("bin_edges: a column's edge list must not be empty");
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const float e = edges[i];
    if (!std::isfinite(e) || !(e < kFltMax)) {
      throw ConfigError("bin_edges: edges must be finite (the top band and the missing bin are implicit)");
    }
    if (i > 0 && !(e > edges[i - 1])) throw ConfigError("bin_edges: edges must be strictly increasing");
  }
  edges.push_back(kFltMax);
  edges.push_back(kInf);
  BinMapper mapper;
  mapper.cuts = std::move(edges);
  return mapper;
}

std::vector<std::uint32_t> bin_sample_rows(std::size_t n_rows, const BinMapperConfig& config) {
  std::vector<std::uint32_t> rows;
  if (n_rows <= config.n_samples) return rows;
  rows.reserve(config.n_samples);
  select_in_order(config.seed, n_rows, config.n_samples,
                  [&](std::size_t i) { rows.push_back(static_cast<std::uint32_t>(i)); });
  return rows;
}

}  // namespace tavrel
