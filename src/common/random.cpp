/*
 * Overwrites the generator's whole state, so its earlier draws leave no trace.
 */
#include "common/random.hpp"

namespace tavrel::random {

void seed_after_rounds(std::mt19937& rng, std::uint32_t seed, std::uint64_t rounds) {
  if (rounds == 0) {
    rng.seed(seed);
    return;
  }
  // Passing both halves keeps counts 2^32 apart distinct.
  std::seed_seq words{seed, static_cast<std::uint32_t>(rounds), static_cast<std::uint32_t>(rounds >> 32)};
  rng.seed(words);
}

}  // namespace tavrel::random
