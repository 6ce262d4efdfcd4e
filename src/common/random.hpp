#pragma once
// Random draws shared by feature sampling, GOSS, DART and the Bernoulli sampler.
// The exact sequence of generator outputs is part of the contract: equal seeds
// give equal models.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>

namespace tavrel::random {

// Seeds a generator for a model that already holds `rounds` rounds. None:
// the standard seeding of `seed`, as a new model's generator. Otherwise the
// seed and the round count through std::seed_seq (its mixing is fixed by the
// standard, so every platform draws alike): a continued fit draws afresh
// rather than repeating the first fit's draws, and each continuation of a
// model from another round count draws its own.
void seed_after_rounds(std::mt19937& rng, std::uint32_t seed, std::uint64_t rounds);

// Uniform integer in [0, m] (m < 2^32): m = 0 draws nothing; otherwise each
// attempt takes one 32-bit output, keeps its low bit_width(m) bits and is
// retried until the value is at most m.
template <class Rng>
std::uint32_t uniform_upto(Rng& rng, std::uint32_t m) {
  if (m == 0) return 0;
  const int width = std::bit_width(m);
  const std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
  for (;;) {
    const std::uint32_t v = static_cast<std::uint32_t>(rng()) & mask;
    if (v <= m) return v;
  }
}

// Uniform real in [0, 1] from two successive 32-bit outputs a (low half) and
// b: (a + b * 2^32) * 2^-64 in double. Not clamped below 1.
template <class Rng>
double uniform_unit(Rng& rng) {
  const double a = static_cast<double>(static_cast<std::uint32_t>(rng()));
  const double b = static_cast<double>(static_cast<std::uint32_t>(rng()));
  return (a + b * 4294967296.0) * 0x1p-64;
}

// Selection sampling (Knuth's Algorithm S): walks items 0..n-1 in order and
// calls take(i) for min(k, n) of them, ascending. One draw per visited item,
// uniform over the items not yet visited; stops once enough were taken.
template <class Rng, class Take>
void selection_sample(Rng& rng, std::size_t n, std::size_t k, Take&& take) {
  std::size_t need = k < n ? k : n;
  std::size_t remaining = n;
  for (std::size_t i = 0; i < n && need > 0; ++i) {
    const std::uint32_t r = uniform_upto(rng, static_cast<std::uint32_t>(remaining - 1));
    --remaining;
    if (r < need) {
      take(i);
      --need;
    }
  }
}

}  // namespace tavrel::random
