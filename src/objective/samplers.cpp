#include "objective/samplers.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "common/numbers.hpp"
#include "common/random.hpp"

namespace tavrel {
namespace {

// printf's "%f" of the float value: six digits after the point.
std::string six_digits(float v) { return format_fixed(static_cast<double>(v), 6); }

std::size_t write_identity(std::span<std::uint32_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>(i);
  return out.size();
}

// round(rate * n) in double, halves away from zero.
std::size_t rounded_share(float rate, std::size_t n) {
  return static_cast<std::size_t>(std::round(static_cast<double>(rate) * static_cast<double>(n)));
}

}  // namespace

AllRowsSampler::AllRowsSampler(const Config&) {}

std::size_t AllRowsSampler::sample(std::span<float>, std::span<float>, std::mt19937&,
                                   std::span<std::uint32_t> out) {
  return write_identity(out);
}

BernoulliSampler::BernoulliSampler(const Config& config) : subsample(config.sampler.subsample) {
  if (!(subsample > 0.0f)) {
    throw ConfigError("sampler.subsample must be > 0 (got " + six_digits(subsample) + ")");
  }
}

std::size_t BernoulliSampler::sample(std::span<float>, std::span<float>, std::mt19937& rng,
                                     std::span<std::uint32_t> out) const {
  const std::size_t n = out.size();
  if (subsample >= 1.0f) return write_identity(out);
  const double keep_below = static_cast<double>(subsample);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Two outputs per row whether it is kept or not.
    if (random::uniform_unit(rng) < keep_below) out[count++] = static_cast<std::uint32_t>(i);
  }
  return count;
}

GossSampler::GossSampler(const Config& config)
    : top_rate(config.sampler.top_rate), other_rate(config.sampler.other_rate) {
  if (!(top_rate > 0.0f) || top_rate > 1.0f) {
    throw ConfigError("sampler.top_rate must be in (0, 1] (got " + six_digits(top_rate) + ")");
  }
  const float rate_sum = top_rate + other_rate;
  if (!(other_rate > 0.0f) || rate_sum > 1.0f) {
    throw ConfigError("sampler.other_rate must be > 0 with top_rate + other_rate <= 1 (got " +
                      six_digits(other_rate) + ")");
  }
}

std::size_t GossSampler::sample(std::span<float> grad, std::span<float> hess, std::mt19937& rng,
                                std::span<std::uint32_t> out) const {
  const std::size_t n = out.size();
  const std::size_t top_n = rounded_share(top_rate, n);
  const std::size_t other_n = rounded_share(other_rate, n);
  if (top_n == 0 || top_n >= n) return write_identity(out);

  // Largest |grad| first; a NaN gradient ranks after every number, so the
  // selection sees a strict weak order.
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), std::uint32_t{0});
  const auto larger = [&](std::uint32_t a, std::uint32_t b) {
    const float ga = std::abs(grad[a]);
    const float gb = std::abs(grad[b]);
    return ga > gb || (ga == ga && gb != gb);
  };
  std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(top_n), ids.end(), larger);

  std::vector<std::uint8_t> chosen(n, 0);
  for (std::size_t k = 0; k < top_n; ++k) chosen[ids[k]] = 1;

  // Draw from the rest in the order the selection left it; the drawn rows
  // stand for the undrawn ones too, hence the scaling.
  const float factor = (1.0f - top_rate) / other_rate;
  const std::span<const std::uint32_t> rest(ids.data() + top_n, n - top_n);
  random::selection_sample(rng, rest.size(), other_n, [&](std::size_t j) {
    const std::uint32_t d = rest[j];
    chosen[d] = 1;
    grad[d] *= factor;
    hess[d] *= factor;
  });

  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (chosen[i] != 0) out[count++] = static_cast<std::uint32_t>(i);
  }
  return count;
}

}  // namespace tavrel
