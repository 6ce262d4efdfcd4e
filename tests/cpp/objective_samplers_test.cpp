/*
 * Checks which rows the samplers keep, how they rescale gradients and hessians, and how many
 * random outputs they consume. A test seeds a std::mt19937, passes it with gradients, hessians and
 * a sentinel-filled index buffer to a sampler, then inspects the returned count and everything the
 * call may have changed. Where draws are expected, the replay helpers consume an equally seeded
 * generator, and comparing the two final states exposes an extra or lost draw. The GOSS tests
 * share one runner, which bundles the results, and one checker, which derives the expected result
 * from the input alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "objective/samplers.hpp"

namespace tavrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Prefilled into output buffers. It exceeds every row index used here, so an entry that still
// holds it was not written.
constexpr std::uint32_t kUntouched = 0xDEADBEEFu;

// Replays of the documented draws, written independently of the library's
// helpers so that a change in the draw sequence shows up here.

// u = (a + b * 2^32) * 2^-64 from two successive outputs, a first.
double replay_unit(std::mt19937& g) {
  // Two statements fix the order of the calls; inside one expression the compiler could evaluate
  // them either way round. The second output carries the high bits: a = 0, b = 2^31 gives 0.5.
  const std::uint64_t a = g();
  const std::uint64_t b = g();
  return (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) / 18446744073709551616.0;
}

// Uniform over the R = m + 1 values 0..m: keep the lowest w bits of one
// output, w the smallest width with 2^w >= R; retry values >= R. R = 1 draws
// nothing.
std::uint32_t replay_upto(std::mt19937& g, std::uint32_t m) {
  // Widened before the addition, so m = 2^32 - 1 gives 2^32 instead of wrapping to 0.
  const std::uint64_t range = std::uint64_t{m} + 1;
  if (range == 1) return 0;
  int w = 0;
  while ((std::uint64_t{1} << w) < range) ++w;
  // For m = 4 the range is 5, so w = 3 and the mask is 7; outputs masked to 5, 6 or 7 are retried.
  // A range that is a power of two never retries.
  const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
  for (;;) {
    const std::uint64_t v = g() & mask;
    if (v < range) return static_cast<std::uint32_t>(v);
  }
}

// Algorithm S over `size` items, `want` wanted: positions taken.
std::vector<std::size_t> replay_selection(std::mt19937& g, std::size_t size, std::size_t want) {
  // Asking for more than there is takes every item. The clamp also keeps needed from exceeding the
  // items left.
  std::size_t needed = std::min(want, size);
  std::size_t remaining = size;
  std::vector<std::size_t> taken;
  // Stopping once needed reaches 0 matters for the generator state: no output is spent on the
  // items after the last one taken.
  for (std::size_t i = 0; i < size && needed > 0; ++i) {
    // Decremented first, so the draw covers the current item and those after it. With 3 items and
    // 1 wanted, the first draw is from 0..2 and takes the item only on 0. Once needed equals the
    // items left, every draw succeeds, so the full number is reached.
    --remaining;
    if (replay_upto(g, static_cast<std::uint32_t>(remaining)) < needed) {
      taken.push_back(i);
      --needed;
    }
  }
  return taken;
}

// The default rates form an accepted pair, so Bernoulli cases need to name only subsample.
Config sampler_config(float subsample, float top_rate = 0.2f, float other_rate = 0.1f) {
  Config c;
  c.sampler.subsample = subsample;
  c.sampler.top_rate = top_rate;
  c.sampler.other_rate = other_rate;
  return c;
}

std::vector<std::uint32_t> identity(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
  return v;
}

TEST(SamplerAllRows, EveryRowNoDraw) {
  AllRowsSampler s{Config{}};
  std::mt19937 rng(5);
  // Engine equality compares internal state, so a match after sampling means that no output was
  // consumed.
  const std::mt19937 before = rng;
  std::vector<float> g = {3.0f, -1.0f, 2.0f}, h = {1.0f, 1.0f, 1.0f};
  std::vector<std::uint32_t> out(3, kUntouched);
  EXPECT_EQ(3u, s.sample(g, h, rng, out));
  EXPECT_EQ(identity(3), out);
  EXPECT_EQ(before, rng);
  EXPECT_EQ((std::vector<float>{3.0f, -1.0f, 2.0f}), g);
}

TEST(SamplerBernoulli, ConstructorChecks) {
  struct Case {
    float subsample;
    const char* message;  // nullptr: accepted
  };
  // The value is tested, not its printed text: 1e-7 is accepted although six decimals would show
  // it as 0.000000.
  const Case cases[] = {
      {0.0f, "sampler.subsample must be > 0 (got 0.000000)"},
      {-0.5f, "sampler.subsample must be > 0 (got -0.500000)"},
      {kNaN, "sampler.subsample must be > 0 (got nan)"},
      {1e-7f, nullptr},
      {1.0f, nullptr},
      {2.5f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subsample);
    if (c.message == nullptr) {
      // The rate is stored as given, so 2.5 is not clamped to 1.
      EXPECT_EQ(c.subsample, BernoulliSampler(sampler_config(c.subsample)).subsample);
      continue;
    }
    try {
      BernoulliSampler s(sampler_config(c.subsample));
      // Reached only if the constructor did not throw. FAIL returns from the test, so the
      // remaining cases are not run.
      FAIL();
    } catch (const ConfigError& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

TEST(SamplerBernoulli, SubsampleOneOrMoreKeepsEveryRowWithoutDrawing) {
  for (const float subsample : {1.0f, 3.0f}) {
    const BernoulliSampler s(sampler_config(subsample));
    std::mt19937 rng(9);
    const std::mt19937 before = rng;
    std::vector<float> g(6, 1.0f), h(6, 1.0f);
    std::vector<std::uint32_t> out(6, kUntouched);
    EXPECT_EQ(6u, s.sample(g, h, rng, out));
    EXPECT_EQ(identity(6), out);
    EXPECT_EQ(before, rng);
  }
}

TEST(SamplerBernoulli, TwoOutputsPerRowInRowOrder) {
  for (const auto& [n, subsample] : std::vector<std::pair<std::size_t, float>>{
           {0, 0.5f}, {4, 0.5f}, {1000, 0.3f}, {257, 0.999f}, {64, 1e-9f}}) {
    SCOPED_TRACE(n);
    const BernoulliSampler s(sampler_config(subsample));
    std::mt19937 rng(1234 + static_cast<std::uint32_t>(n));
    // Copied before sampling, so both generators start from the same state and then advance
    // independently.
    std::mt19937 replay = rng;
    std::vector<float> g(n, 2.0f), h(n, 3.0f);
    std::vector<std::uint32_t> out(n, kUntouched);
    const std::size_t count = s.sample(g, h, rng, out);

    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < n; ++i) {
      // The float rate is widened rather than retyped as a double literal: 0.3f is slightly above
      // 0.3, and a draw between the two would be judged differently.
      if (replay_unit(replay) < static_cast<double>(subsample)) expected.push_back(static_cast<std::uint32_t>(i));
    }
    // Must stop the test on a mismatch, because the checks below use both sizes as offsets into
    // out.
    ASSERT_EQ(expected.size(), count);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(),
                            [](std::uint32_t v) { return v == kUntouched; }));
    EXPECT_EQ(replay, rng) << "exactly 2n outputs";
    EXPECT_TRUE(std::all_of(g.begin(), g.end(), [](float v) { return v == 2.0f; }));
    EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](float v) { return v == 3.0f; }));
  }
}

TEST(SamplerGoss, ConstructorChecksInOrder) {
  struct Case {
    float top;
    float other;
    const char* message;  // nullptr: accepted
  };
  // The sum may reach 1 exactly, as 0.5 + 0.5 does. A top_rate of 1 is in its own range but leaves
  // no room for other_rate, so that case reports other_rate.
  const Case cases[] = {
      {0.0f, 0.1f, "sampler.top_rate must be in (0, 1] (got 0.000000)"},
      {1.5f, 0.1f, "sampler.top_rate must be in (0, 1] (got 1.500000)"},
      {kNaN, 0.1f, "sampler.top_rate must be in (0, 1] (got nan)"},
      {0.0f, 0.0f, "sampler.top_rate must be in (0, 1] (got 0.000000)"},  // top_rate reported first
      {0.2f, 0.0f, "sampler.other_rate must be > 0 with top_rate + other_rate <= 1 (got 0.000000)"},
      {0.2f, kNaN, "sampler.other_rate must be > 0 with top_rate + other_rate <= 1 (got nan)"},
      {0.9f, 0.2f, "sampler.other_rate must be > 0 with top_rate + other_rate <= 1 (got 0.200000)"},
      {1.0f, 0.1f, "sampler.other_rate must be > 0 with top_rate + other_rate <= 1 (got 0.100000)"},
      {0.2f, 0.1f, nullptr},
      {0.5f, 0.5f, nullptr},
      {1e-6f, 1e-6f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.top) + " " + std::to_string(c.other));
    if (c.message == nullptr) {
      const GossSampler s(sampler_config(1.0f, c.top, c.other));
      EXPECT_EQ(c.top, s.top_rate);
      EXPECT_EQ(c.other, s.other_rate);
      continue;
    }
    try {
      GossSampler s(sampler_config(1.0f, c.top, c.other));
      FAIL();
    } catch (const ConfigError& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

// Everything one run leaves behind: the whole index buffer with its unwritten tail, the gradients
// and hessians after any scaling, and the advanced generator.
struct GossRun {
  std::size_t count;
  std::vector<std::uint32_t> out;
  std::vector<float> grad;
  std::vector<float> hess;
  std::mt19937 rng;
};

// Takes the gradients by value because sampling may rescale them in place; the caller's vector
// stays available as the reference. Tests that expect no draw compare against a new generator with
// the default seed 77.
GossRun run_goss(float top, float other, std::vector<float> grad, std::uint32_t seed = 77) {
  const GossSampler s(sampler_config(1.0f, top, other));
  GossRun r;
  r.grad = std::move(grad);
  // Sized from r.grad, since grad has just been moved from.
  r.hess.assign(r.grad.size(), 0.5f);
  r.out.assign(r.grad.size(), kUntouched);
  r.rng.seed(seed);
  r.count = s.sample(r.grad, r.hess, r.rng, r.out);
  return r;
}

TEST(SamplerGoss, EveryRowWhenTopCountIsZeroOrAll) {
  // round(top_rate * n) is 0 (n = 2 at 0.2; n = 100 at 1e-6), reaches n
  // (n = 1 at 0.9), or there are no rows.
  for (const auto& [top, other, n] : std::vector<std::tuple<float, float, std::size_t>>{
           {0.2f, 0.1f, 2}, {1e-6f, 0.5f, 100}, {0.9f, 0.1f, 1}, {0.2f, 0.1f, 0}}) {
    std::vector<float> g(n, 4.0f);
    const GossRun r = run_goss(top, other, g);
    std::mt19937 fresh(77);
    EXPECT_EQ(n, r.count);
    EXPECT_EQ(identity(n), r.out);
    EXPECT_EQ(g, r.grad);
    EXPECT_EQ(fresh, r.rng);
  }
}

TEST(SamplerGoss, OtherCountZeroKeepsOnlyTopRows) {
  // n = 4, defaults: top_n = round(0.8) = 1, other_n = round(0.4) = 0.
  const std::vector<float> g = {0.5f, -3.0f, 1.0f, 2.0f};
  // Row 1 has the largest magnitude, 3, so it is the single top row despite its negative sign.
  const GossRun r = run_goss(0.2f, 0.1f, g);
  ASSERT_EQ(1u, r.count);
  EXPECT_EQ(1u, r.out[0]);
  EXPECT_EQ(kUntouched, r.out[1]);
  EXPECT_EQ(g, r.grad);
  EXPECT_EQ(std::mt19937(77), r.rng);
}

TEST(SamplerGoss, LastRemainingRowIsTakenWithoutDraw) {
  // top 0.5, other 0.5 over 3 rows: top_n = 2, other_n = 2, one row left,
  // taken from a range of one value, scaled by (1 - 0.5) / 0.5 = 1.
  const std::vector<float> g = {0.1f, 5.0f, -4.0f};
  // 1.5 rounds away from zero to 2 for both counts, so together they ask for 4 of 3 rows; the
  // second count is limited to the one row left, row 0.
  const GossRun r = run_goss(0.5f, 0.5f, g);
  EXPECT_EQ(3u, r.count);
  EXPECT_EQ(identity(3), r.out);
  EXPECT_EQ(g, r.grad);
  EXPECT_EQ(std::mt19937(77), r.rng);
}

// Checks a goss run over distinct |grad| values against the documented rule:
// the top rows, the count and draws of Algorithm S over the rest, the scaling
// of exactly the drawn rows, ascending output.
void check_goss(float top, float other, const std::vector<float>& g, std::uint32_t seed) {
  const std::size_t n = g.size();
  // Rounded to nearest in double: 333 rows at 0.05 give 16.65, hence 17. Callers must choose rates
  // and sizes that make this at least 1, because the cut below reads entry top_n - 1.
  const std::size_t top_n = static_cast<std::size_t>(std::round(static_cast<double>(top) * n));
  const std::size_t other_n = static_cast<std::size_t>(std::round(static_cast<double>(other) * n));
  const GossRun r = run_goss(top, other, g, seed);

  std::mt19937 replay(seed);
  // Only the number taken and the final generator state are used; which of the remaining rows were
  // drawn is not compared.
  const std::vector<std::size_t> taken = replay_selection(replay, n - top_n, other_n);
  EXPECT_EQ(replay, r.rng) << "draw count differs from Algorithm S";
  ASSERT_EQ(top_n + taken.size(), r.count);

  std::vector<float> by_size = g;
  for (float& v : by_size) v = std::abs(v);
  std::sort(by_size.begin(), by_size.end(), std::greater<>());
  // The smallest magnitude among the top rows. A tie at this value would make more than top_n rows
  // count as top, hence the need for distinct magnitudes.
  const float top_cut = by_size[top_n - 1];

  // Lets the drawn rows stand in for all rows outside the top: of 10 rows at 0.2 and 0.1, one
  // drawn row times 8 represents the other 8. Computed in float because the results are compared
  // exactly.
  const float factor = (1.0f - top) / other;
  std::size_t drawn = 0;
  std::vector<bool> kept(n, false);
  for (std::size_t k = 0; k < r.count; ++k) {
    // Strictly increasing indices also rule out duplicates, so kept marks exactly r.count rows.
    if (k > 0) {
      EXPECT_LT(r.out[k - 1], r.out[k]);
    }
    kept[r.out[k]] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const bool is_top = std::abs(g[i]) >= top_cut;
    if (is_top) {
      EXPECT_TRUE(kept[i]) << "top row " << i;
      EXPECT_EQ(g[i], r.grad[i]);
      EXPECT_EQ(0.5f, r.hess[i]);
    } else if (kept[i]) {
      // Counts kept rows outside the top, which must equal the replayed number after the loop.
      ++drawn;
      EXPECT_EQ(g[i] * factor, r.grad[i]);
      EXPECT_EQ(0.5f * factor, r.hess[i]);
    } else {
      EXPECT_EQ(g[i], r.grad[i]);
      EXPECT_EQ(0.5f, r.hess[i]);
    }
  }
  EXPECT_EQ(taken.size(), drawn);
  EXPECT_TRUE(std::all_of(r.out.begin() + static_cast<std::ptrdiff_t>(r.count), r.out.end(),
                          [](std::uint32_t v) { return v == kUntouched; }));
}

TEST(SamplerGoss, TopRowsPlusDrawnRowsScaled) {
  // Ten rows, defaults: the 2 largest |grad| plus 1 drawn row scaled by 8.
  check_goss(0.2f, 0.1f, {0.1f, -9.0f, 0.3f, 0.4f, 7.0f, -0.6f, 0.7f, 0.8f, 0.9f, 1.0f}, 77);
  ASSERT_EQ(8.0f, (1.0f - 0.2f) / 0.1f);

  std::mt19937 gen(21);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  // The 50-row case asks for 15 + 35 rows, so every row is kept, yet draws are still made for the
  // 35 outside the top, except the last.
  for (const auto& [n, top, other] : std::vector<std::tuple<std::size_t, float, float>>{
           {1000, 0.2f, 0.1f}, {333, 0.05f, 0.6f}, {50, 0.3f, 0.7f}, {4097, 0.1f, 0.05f}}) {
    SCOPED_TRACE(n);
    std::vector<float> g(n);
    for (std::size_t i = 0; i < n; ++i) g[i] = dist(gen) + 1e-3f * static_cast<float>(i % 7);
    check_goss(top, other, g, static_cast<std::uint32_t>(n));
  }
}

// A comparison with NaN is false both ways, which breaks the strict weak ordering that sorting and
// selection algorithms require, so NaN needs a defined rank.
TEST(SamplerGoss, NaNGradientRanksBelowEveryNumber) {
  // 10 rows, 4 NaN, top_n = 5: the 5 numbers of largest |grad| are the top.
  const std::vector<float> g = {kNaN, 1.0f, kNaN, -6.0f, 2.0f, kNaN, 3.0f, 0.5f, kNaN, -4.0f};
  // The seed changes only which extra row is drawn; the five top rows must be present for each
  // one.
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    const GossRun r = run_goss(0.5f, 0.1f, g, seed);
    ASSERT_EQ(6u, r.count);
    const std::vector<std::uint32_t> kept(r.out.begin(), r.out.begin() + 6);
    // These rows have magnitudes 1, 6, 2, 3 and 4. Row 7, with 0.5, is the one number left outside
    // the top and competes with the NaN rows for the draw.
    for (const std::uint32_t top_row : {1u, 3u, 4u, 6u, 9u}) {
      EXPECT_NE(kept.end(), std::find(kept.begin(), kept.end(), top_row)) << top_row;
    }
  }
  // All NaN: still a valid sample of the requested size.
  const GossRun r = run_goss(0.5f, 0.5f, std::vector<float>(9, kNaN));
  // 4.5 rounds to 5 for both counts; the 4 rows outside the top are fewer than the 5 wanted, so
  // all 9 are kept.
  EXPECT_EQ(9u, r.count);
}

}  // namespace
}  // namespace tavrel
