#pragma once
// Row samplers: which training rows the grower sees in a round. Every draw
// comes from the booster's own generator, so a model is reproducible from its
// seed. `sample` writes the chosen row ids ascending to the front of `out`
// (out.size() = number of training rows) and returns their count; entries of
// `out` past the count are left as they were.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

#include "config/config.hpp"

namespace tavrel {

// Every row, no draw ("all_rows").
class AllRowsSampler {
 public:
  explicit AllRowsSampler(const Config& config);

  std::size_t sample(std::span<float> grad, std::span<float> hess, std::mt19937& rng,
                     std::span<std::uint32_t> out);
};

// Each row kept independently with probability `subsample` ("bernoulli").
// Never reads or writes grad and hess.
class BernoulliSampler {
 public:
  // Throws ConfigError unless sampler.subsample > 0.
  explicit BernoulliSampler(const Config& config);

  std::size_t sample(std::span<float> grad, std::span<float> hess, std::mt19937& rng,
                     std::span<std::uint32_t> out) const;

  float subsample;
};

// Gradient-based one-side sampling ("goss"): the rows of largest |grad| plus a
// random share of the others, whose grad and hess are scaled in place by
// (1 - top_rate) / other_rate.
class GossSampler {
 public:
  // Throws ConfigError unless 0 < top_rate <= 1, other_rate > 0 and
  // top_rate + other_rate <= 1 (checked in that order).
  explicit GossSampler(const Config& config);

  std::size_t sample(std::span<float> grad, std::span<float> hess, std::mt19937& rng,
                     std::span<std::uint32_t> out) const;

  float top_rate;
  float other_rate;
};

}  // namespace tavrel
