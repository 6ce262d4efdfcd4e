/*
 * Checks how bin cuts are chosen from sample values, how a float is turned into a bin index by
 * those cuts, and how one mapper per column is fitted from a column batch, a row-major matrix or a
 * CSV file. The tests go from a single mapper up to the set and then the CSV entry point. Expected
 * lists normally end on FLT_MAX and +inf, and those two terminal cuts count towards both the
 * number of bins and max_bin. Random inputs use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/bin_mapper.hpp"
#include "data/bin_mappers.hpp"
#include "data/csv_io.hpp"
#include "data/readers.hpp"
#include "data_test_util.hpp"

namespace tavrel {
namespace {

constexpr float kMax = FLT_MAX;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Cuts = std::vector<float>;

// Leaves every other setting at its default, so a test that depends on n_samples or seed has to
// set it afterwards.
BinMapperConfig with_max_bin(std::int32_t max_bin) {
  BinMapperConfig c;
  c.max_bin = max_bin;
  return c;
}

// The fallback text matches none of the expected messages, so a call that fails to throw shows up
// as a mismatch. Exceptions other than ConfigError pass through to the test framework.
std::string config_error(auto&& fn) {
  try {
    fn();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------- cut search

TEST(BinMapper, WorkedExamples) {
  struct Case {
    std::vector<float> sample;
    std::int32_t max_bin;
    Cuts cuts;
  };
  std::vector<float> one_to_ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // max_bin includes the two terminals: a limit of 2 leaves no room for a cut from the data, 3
  // leaves one and 4 leaves two. That is why {3, 1, 2, 2, 2} with limit 2 gives only the
  // terminals, while ten distinct values with limit 3 keep the single cut 6.
  const std::vector<Case> cases = {
      {{}, 255, {kMax, kInf}},
      {{3, 1, 2}, 255, {1, 2, 3, kMax, kInf}},
      {{3, 1, 2, 2, 2}, 2, {kMax, kInf}},
      {{5}, 2, {kMax, kInf}},
      {one_to_ten, 3, {6, kMax, kInf}},                              // stride: u = 5
      {{0, 0, 0, 0, 0, 0, 1, 2, 3}, 4, {0.5f, 2.5f, kMax, kInf}},   // greedy: 0 is heavy
      {{1, kMax, 2}, 255, {1, 2, kMax, kInf}},                       // no second FLT_MAX
      {{1, kInf, 2}, 255, {1, 2, kInf, kInf}},                       // the search itself ended on +inf
      // greedy: the cut below a frequent +inf is the value under it, not
      // their midpoint (+inf), so that 2 and 3 do not share +inf's bin
      {{0, 0, 0, 1, 1, 1, 2, 3, kInf, kInf, kInf, kInf}, 4, {1.5f, 3, kMax, kInf}},
      {{-0.0f, 0.0f, 0.0f, -0.0f, 1}, 255, {-0.0f, 1, kMax, kInf}},  // the zeros are one value
  };
  for (const Case& c : cases) {
    const BinMapper m = BinMapper::from_sample(c.sample, with_max_bin(c.max_bin));
    // Vector equality treats -0.0 and 0.0 as equal, so the sign of a zero cut is not checked here.
    // The radix sort test does that with signbit.
    EXPECT_EQ(m.cuts, c.cuts) << "max_bin " << c.max_bin << ", sample size " << c.sample.size();
  }
}

TEST(BinMapper, TransformRule) {
  const BinMapper m = BinMapper::from_sample({1, 2, 3}, with_max_bin(255));
  // The cuts are {1, 2, 3, FLT_MAX, +inf}. A value equal to a cut belongs to that cut's bin, so 1
  // gives 0 and 3 gives 2, while 1.5 moves on to 1. Everything above 3, +inf included, shares bin
  // 3, which keeps bin 4 for NaN.
  const std::vector<std::pair<float, std::uint32_t>> cases = {
      {0.5f, 0}, {1, 0}, {1.5f, 1}, {3, 2}, {4, 3}, {kMax, 3}, {kInf, 3}, {kNaN, 4}, {-kInf, 0}};
  for (const auto& [x, bin] : cases) EXPECT_EQ(m.transform(x), bin) << x;

  // Only NaN reaches the last bin: +inf takes the top band above, or a bin
  // of its own where the cuts end on two +inf.
  const BinMapper with_inf = BinMapper::from_sample({1, kInf}, with_max_bin(255));
  EXPECT_EQ(with_inf.transform(kInf), 1u);
  EXPECT_EQ(with_inf.transform(kNaN), 2u);
  const BinMapper with_max_and_inf = BinMapper::from_sample({1, kMax, kInf}, with_max_bin(255));
  // Here FLT_MAX and +inf are both sample values. The list ends on two +inf cuts so that +inf has
  // bin 2 to itself and NaN still has bin 3.
  ASSERT_EQ(with_max_and_inf.cuts, (Cuts{1, kMax, kInf, kInf}));
  EXPECT_EQ(with_max_and_inf.transform(kMax), 1u);
  EXPECT_EQ(with_max_and_inf.transform(kInf), 2u);
  EXPECT_EQ(with_max_and_inf.transform(kNaN), 3u);
  // A single cut (a damaged file's) leaves no other bin.
  EXPECT_EQ((BinMapper{{kInf}}.transform(kInf)), 0u);
  EXPECT_EQ((BinMapper{{kInf}}.transform(kNaN)), 0u);
  // A mapper without cuts must still return a usable index, so the lookup may not read a first or
  // last cut unconditionally.
  EXPECT_EQ(BinMapper{}.transform(1.0f), 0u);
}

TEST(BinMapper, TransformIsLowerBound) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  // Sizes around powers of two, a single cut and lists of odd length exercise the boundaries of a
  // halving search.
  for (std::size_t n : {1u, 2u, 3u, 7u, 64u, 255u, 1000u}) {
    std::vector<float> cuts(n);
    for (float& c : cuts) c = dist(rng);
    std::sort(cuts.begin(), cuts.end());
    const BinMapper m{cuts};
    // The cuts themselves are probes because equality is where a lower bound differs from an upper
    // bound: a value equal to a cut must not slip into the next bin.
    std::vector<float> probes = cuts;
    // The factor 1.1 stretches the probes to about ±110, so some can fall outside the range the
    // cuts were drawn from.
    for (int i = 0; i < 200; ++i) probes.push_back(dist(rng) * 1.1f);
    probes.push_back(-kInf);
    probes.push_back(kInf);
    for (float x : probes) {
      // These lists have no terminal cuts, so a probe above the last one is expected at n, one
      // past the last cut index.
      const auto expected = static_cast<std::uint32_t>(std::lower_bound(cuts.begin(), cuts.end(), x) - cuts.begin());
      ASSERT_EQ(m.transform(x), expected) << "n " << n << " x " << x;
    }
  }
}

TEST(BinMapper, NoLimitBelowTwo) {
  std::vector<float> sample(100000);
  // The values fall from 49993 at i = 0 to -6.5 at the last index, so the sample arrives in
  // reverse order. Multiples of 0.5 of this size are exact in a float, which keeps all 100000
  // distinct.
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<float>(sample.size() - i) * 0.5f - 7.0f;
  for (std::int32_t max_bin : {0, 1, -5}) {
    const BinMapper m = BinMapper::from_sample(sample, with_max_bin(max_bin));
    // Limits below 2 could not even hold the terminals and mean no limit: 100000 distinct values
    // plus two terminals. Index 99999 is therefore the largest data value.
    ASSERT_EQ(m.cuts.size(), 100002u) << max_bin;
    EXPECT_EQ(m.cuts.front(), -6.5f);
    EXPECT_EQ(m.cuts[99999], 50000.0f - 7.0f);
  }
}

TEST(BinMapper, RadixSortMatchesComparisonSort) {
  // Above 2047 values the sample is radix-sorted; with no limit the cuts are
  // exactly the sorted distinct values.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1e6f, 1e6f);
  std::vector<float> sample;
  for (int i = 0; i < 5000; ++i) sample.push_back(dist(rng));
  // These are hard cases for sorting floats by their bits: both zeros, both infinities, the
  // extremes, and subnormals that must stay distinct from zero.
  for (float special : {0.0f, -0.0f, kInf, -kInf, kMax, -kMax, 1e-40f, -1e-40f}) sample.push_back(special);
  // A long run of one value has to collapse into a single cut.
  for (int i = 0; i < 100; ++i) sample.push_back(42.0f);
  std::vector<float> expected = sample;
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());  // 0 == -0
  expected.push_back(kInf);  // list ends on +inf already: no FLT_MAX, one more +inf
  const BinMapper m = BinMapper::from_sample(sample, with_max_bin(0));
  ASSERT_EQ(m.cuts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(m.cuts[i], expected[i]) << i;
  // The comparisons above cannot tell the two zeros apart. The cut must be -0.0 although 0.0 comes
  // first in the input, so the sort has to order -0.0 before 0.0 and the first of the equal values
  // has to survive.
  EXPECT_TRUE(std::signbit(m.cuts[std::find(m.cuts.begin(), m.cuts.end(), 0.0f) - m.cuts.begin()]));
}

TEST(BinMapper, LimitedCutsAreIncreasingAndBounded) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> smooth(50000), lumpy(50000);
  for (float& v : smooth) v = normal(rng);
  // Every third value is 1.0, at least 16667 of 50000, while the rest are integers spread around
  // zero. An even share for 16 bins would be 3125, so 1.0 alone far exceeds it.
  for (std::size_t i = 0; i < lumpy.size(); ++i) lumpy[i] = i % 3 == 0 ? 1.0f : std::round(normal(rng) * 10.0f);
  for (const auto* sample : {&smooth, &lumpy}) {
    for (std::int32_t max_bin : {3, 16, 255}) {
      const BinMapper m = BinMapper::from_sample(*sample, with_max_bin(max_bin));
      ASSERT_LE(m.cuts.size(), static_cast<std::size_t>(max_bin));
      ASSERT_GE(m.cuts.size(), 2u);
      EXPECT_EQ(m.cuts[m.cuts.size() - 2], kMax);
      EXPECT_EQ(m.cuts.back(), kInf);
      // The loop stops before the final +inf, since the two checks above already fix the last
      // pair. It does cover the step up to FLT_MAX, so a data cut equal to FLT_MAX would fail.
      for (std::size_t i = 1; i + 1 < m.cuts.size(); ++i) ASSERT_LT(m.cuts[i - 1], m.cuts[i]);
    }
  }
  // The heavy value 1.0 gets a bin of its own among the integer values.
  const BinMapper m = BinMapper::from_sample(lumpy, with_max_bin(16));
  const std::uint32_t b = m.transform(1.0f);
  // Neighbouring bins for 0, 1 and 2 mean that one cut lies between 0 and 1 and another between 1
  // and 2, so no other integer shares the heavy value's bin.
  EXPECT_EQ(m.transform(0.0f), b - 1);
  EXPECT_EQ(m.transform(2.0f), b + 1);
}

TEST(BinMapper, FitSampling) {
  // With max_bin 0 every distinct sampled value becomes a cut, so the cuts reveal exactly which
  // values were drawn.
  BinMapperConfig none = with_max_bin(0);
  none.n_samples = 0;
  EXPECT_EQ(BinMapper::fit(std::vector<float>{1, 2, 3}, none).cuts, (Cuts{kMax, kInf}));

  BinMapperConfig three = with_max_bin(0);
  three.n_samples = 3;
  // Exactly n_samples values: no sampling, every non-NaN value.
  EXPECT_EQ(BinMapper::fit(std::vector<float>{5, kNaN, 4}, three).cuts, (Cuts{4, 5, kMax, kInf}));
  // One more: sampling runs but only three values are not NaN, so all are taken.
  EXPECT_EQ(BinMapper::fit(std::vector<float>{5, kNaN, 4, 6}, three).cuts, (Cuts{4, 5, 6, kMax, kInf}));

  std::vector<float> many(1000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i % 10 == 0 ? kNaN : static_cast<float>(i);
  BinMapperConfig hundred = with_max_bin(0);
  hundred.n_samples = 100;
  hundred.seed = 9;
  const BinMapper a = BinMapper::fit(many, hundred);
  // Of 1000 values 900 are not NaN. Getting 100 cuts plus two terminals shows that NaN does not
  // use up places in the sample.
  EXPECT_EQ(a.cuts.size(), 102u);
  hundred.seed = 9 + (std::uint64_t{5} << 32);  // only the low 32 bits count
  EXPECT_EQ(BinMapper::fit(many, hundred).cuts, a.cuts);
  hundred.seed = 10;
  EXPECT_NE(BinMapper::fit(many, hundred).cuts, a.cuts);
}

TEST(BinSampleRows, AscendingDistinctSample) {
  BinMapperConfig c;
  c.n_samples = 1000;
  // When the rows do not outnumber n_samples there is nothing to draw, and the result is an empty
  // list, not a list of all rows.
  EXPECT_TRUE(bin_sample_rows(1000, c).empty());
  EXPECT_TRUE(bin_sample_rows(10, c).empty());
  const std::vector<std::uint32_t> rows = bin_sample_rows(50000, c);
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  // is_sorted accepts equal neighbours, so the set is needed to prove that no row was drawn twice.
  EXPECT_EQ(std::set<std::uint32_t>(rows.begin(), rows.end()).size(), 1000u);
  EXPECT_LT(rows.back(), 50000u);
  EXPECT_GT(rows.back(), 40000u);  // spread over the whole range
  // Bit 40 lies above the low 32 bits, so this seed must draw the same rows as seed 0.
  c.seed = std::uint64_t{1} << 40;
  BinMapperConfig zero = c;
  zero.seed = 0;
  EXPECT_EQ(bin_sample_rows(50000, c), bin_sample_rows(50000, zero));
  c.n_samples = 0;
  EXPECT_TRUE(bin_sample_rows(5, c).empty());
}

TEST(BinMapper, FromEdges) {
  EXPECT_EQ(BinMapper::from_edges({1, 2}).cuts, (Cuts{1, 2, kMax, kInf}));
  // -FLT_MAX is finite and accepted as an edge, whereas FLT_MAX is refused below because it would
  // repeat the terminal cut.
  EXPECT_EQ(BinMapper::from_edges({-kMax}).cuts, (Cuts{-kMax, kMax, kInf}));
  const std::string finite = "bin_edges: edges must be finite (the top band and the missing bin are implicit)";
  const std::string increasing = "bin_edges: edges must be strictly increasing";
  // Edges are checked from left to right and the first bad one decides the message: {3, NaN, 1}
  // stops at the NaN, but {3, 1, NaN} already fails at the 1.
  const std::vector<std::pair<std::vector<float>, std::string>> cases = {
      {{}, "bin_edges: a column's edge list must not be empty"},
      {{2, 2}, increasing},
      {{2, 1}, increasing},
      {{1, kInf}, finite},
      {{kMax}, finite},
      {{-kInf, 1}, finite},
      {{3, kNaN, 1}, finite},
      {{3, 1, kNaN}, increasing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_error([&] { BinMapper::from_edges(c.first); }), c.second) << c.first.size();
  }
}

// ---------------------------------------------------------------- mapper set

detail::ColumnBatch make_batch(std::size_t rows, std::size_t cols) {
  detail::ColumnBatch b;
  b.labels.assign(rows, 0.0f);
  for (std::size_t c = 0; c < cols; ++c) {
    std::vector<float> col(rows);
    // 97 is prime, so for the small column counts used here any 97 consecutive rows take each
    // value from -20 to 76 once, and only the order differs between columns.
    for (std::size_t r = 0; r < rows; ++r) col[r] = static_cast<float>((r * (c + 3)) % 97) - 20.0f;
    b.columns.push_back(std::move(col));
    b.feature_names.push_back(std::string("c").append(std::to_string(c)));
  }
  return b;
}

TEST(BinMappers, FitsEveryColumnWithExplicitEdges) {
  detail::ColumnBatch b = make_batch(500, 3);
  // A column with nothing but NaN still gets a mapper, made of the two terminals, so mapper
  // indices keep matching column indices.
  b.columns[2].assign(500, kNaN);
  const BinMappers m = BinMappers::fit(b, with_max_bin(255), {{1, {0.5f, 2.0f}}});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].cuts, (Cuts{0.5f, 2, kMax, kInf}));
  EXPECT_EQ(m[2].cuts, (Cuts{kMax, kInf}));
  EXPECT_EQ(m[0].cuts.size(), 99u);  // 97 distinct values + terminals
  EXPECT_EQ(std::vector<std::string>(m.feature_names().begin(), m.feature_names().end()),
            (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(BinMappers::fit(detail::ColumnBatch{}, {}, {}).size(), 0u);
}

TEST(BinMappers, EdgeErrors) {
  const detail::ColumnBatch b = make_batch(10, 2);
  const BinMapperConfig c;
  // The entry with an empty list followed by a repeated column reports the empty list, so entries
  // are judged in order and the first fault wins.
  const std::vector<std::pair<BinEdges, std::string>> cases = {
      {{{2, {1}}}, "bin_edges: column 2 is out of range for 2 features"},
      {{{0, {1}}, {0, {2}}}, "bin_edges: column 0 listed twice"},
      {{{0, {}}, {0, {2}}}, "bin_edges: a column's edge list must not be empty"},
      {{{1, {2, 1}}}, "bin_edges: edges must be strictly increasing"},
  };
  for (const auto& [edges, message] : cases) {
    const auto& these = edges;  // clang 14 lambdas cannot capture a structured binding
    EXPECT_EQ(config_error([&] { BinMappers::fit(b, c, these); }), message);
  }
}

TEST(BinMappers, MatrixAndBatchAgreeAcrossThreadCounts) {
  const std::size_t rows = 3000, cols = 5;
  detail::ColumnBatch b = make_batch(rows, cols);
  b.columns[3][17] = kNaN;
  std::vector<float> x(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) x[r * cols + c] = b.columns[c][r];
  }
  BinMapperConfig c = with_max_bin(16);
  // With 3000 rows this forces sampling, so the cuts agree only if both overloads draw the same
  // rows whatever the layout or thread count.
  c.n_samples = 1000;  // sampled rows
  BinMappers from_batch, from_matrix;
  {
    test::ThreadsGuard threads(1);
    from_batch = BinMappers::fit(b, c, {});
  }
  {
    test::ThreadsGuard threads(8);
    from_matrix = BinMappers::fit(FeatureMatrix(x.data(), rows, cols), b.feature_names, c, {});
  }
  ASSERT_EQ(from_matrix.size(), cols);
  for (std::size_t f = 0; f < cols; ++f) EXPECT_EQ(from_batch[f].cuts, from_matrix[f].cuts) << f;

  // n_samples 0 means every row, unlike BinMapper::fit.
  c.n_samples = 0;
  c.max_bin = 0;
  // All 97 distinct values plus two terminals. Under the rule of BinMapper::fit, 0 samples would
  // leave only the two terminals.
  EXPECT_EQ(BinMappers::fit(b, c, {})[0].cuts.size(), 99u);
}

TEST(BinMappers, NamesAndSizesOfTheMatrixOverload) {
  const std::vector<float> x{1, 2, 3, 4};
  // A surplus name is accepted and kept, and the number of mappers follows the matrix columns, not
  // the names.
  const BinMappers m = BinMappers::fit(FeatureMatrix(x.data(), 2, 2), {"a", "b", "c"}, {}, {});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.feature_names().size(), 3u);
  // Names are read by index for every mapper, so fewer names than columns is refused.
  EXPECT_THROW(BinMappers::fit(FeatureMatrix(x.data(), 2, 2), {"a"}, {}, {}), std::invalid_argument);
}

TEST(BinMappers, RefusesColumnsShorterThanTheFirst) {
  detail::ColumnBatch b = make_batch(10, 3);
  b.columns[2].resize(9);
  EXPECT_THROW(BinMappers::fit(b, {}, {}), std::invalid_argument);
  // The batch is rebuilt so that the missing name is its only defect and the second throw cannot
  // come from the short column.
  b = make_batch(10, 3);
  b.feature_names.pop_back();
  EXPECT_THROW(BinMappers::fit(b, {}, {}), std::invalid_argument);
}

TEST(BinMappers, RefusesBinsWiderThanSixteenBits) {
  detail::ColumnBatch b;
  b.labels.assign(70000, 0.0f);
  b.columns.emplace_back(70000);
  b.columns.emplace_back(70000, 1.0f);
  // Integers up to 69999 are exact in a float, so every row is a distinct value and, without a
  // limit, a cut of its own.
  for (std::size_t r = 0; r < 70000; ++r) b.columns[0][r] = static_cast<float>(r);
  b.feature_names = {"wide", "narrow"};
  EXPECT_EQ(config_error([&] { BinMappers::fit(b, with_max_bin(0), {}); }),
            "bin_mapper.max_bin: feature 0 has 70002 bins; 16-bit bins hold at most 65536");
  b.columns[0].resize(65534);  // 65534 distinct values + 2 terminal cuts = 65536 bins: still fits
  for (auto& col : b.columns) col.resize(65534);
  b.labels.resize(65534);
  // Indices then run from 0 to 65535, the largest 16-bit value, so one more distinct value would
  // be refused.
  EXPECT_EQ(BinMappers::fit(b, with_max_bin(0), {})[0].cuts.size(), 65536u);
}

TEST(FitFromCsv, ReadsAndFits) {
  // The first column supplies the labels and gets no mapper. The nan in the last row is a missing
  // value and adds no cut, which leaves column b with the single value 5.
  test::TempFile f("y,a,b\n1,1,5\n0,2,5\n1,3,nan\n");
  Config config;
  config.data.format = "libsvm";  // ignored: always CSV
  const BinMappers m = io::fit_from_csv(f.path(), config);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].cuts, (Cuts{1, 2, 3, kMax, kInf}));
  EXPECT_EQ(m[1].cuts, (Cuts{5, kMax, kInf}));
  EXPECT_EQ(m.feature_names()[1], "b");
}

}  // namespace
}  // namespace tavrel
